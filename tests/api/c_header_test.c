/* The public header compiles as C, and its calls link and work from C: a
 * bare stream compressed and expanded, and a reader that finds no archive
 * in text. */
#include <stdio.h>
#include <string.h>

#include "zorv.h"

struct buffer {
    unsigned char bytes[4096];
    size_t used;
};

static int keep(void *user, const void *bytes, size_t size) {
    struct buffer *out = user;
    if (size > sizeof out->bytes - out->used)
        return -1;
    memcpy(out->bytes + out->used, bytes, size);
    out->used += size;
    return 0;
}

int main(void) {
    static const char text[] = "a text of words, words and words, in C";
    struct buffer packed = {{0}, 0};
    char expanded[sizeof text];
    int64_t length = 0;
    const zorv_member *member = NULL;
    zorv_reader *reader;
    int status;

    if (zorv_encode_stream("-lh5-", text, sizeof text, keep, &packed, &length) != ZORV_OK ||
        length != (int64_t)packed.used)
        return 1;
    if (zorv_decode_stream("-lh5-", packed.bytes, packed.used, expanded, sizeof expanded, NULL) != ZORV_OK ||
        memcmp(expanded, text, sizeof text) != 0)
        return 2;
    reader = zorv_reader_new(NULL);
    if (reader == NULL || zorv_reader_open_memory(reader, text, sizeof text) != ZORV_OK)
        return 3;
    status = zorv_reader_next(reader, &member);
    if (status != ZORV_ERROR_NOT_ARCHIVE || strcmp(zorv_status_name(status), "not_archive") != 0)
        return 4;
    zorv_reader_free(reader);
    printf("%s\n", zorv_version());
    return 0;
}
