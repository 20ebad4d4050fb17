/* Compresses a file into a bare "-lh5-" stream (no archive around it) with
 * libzorv, expands the stream again and checks that the bytes are the
 * same.
 *
 *   stream_round_trip FILE
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zorv.h>

/* The first used bytes of the block hold data and size is its capacity. It starts as {NULL, 0, 0},
   and used must never exceed size, or the subtraction in append would wrap around. */
struct growing {
    unsigned char *bytes;
    size_t used;
    size_t size;
};

/* The write callback: appends the piece to the buffer. */
static int append(void *user, const void *bytes, size_t size) {
    struct growing *out = user;
    if (size > out->size - out->used) {
        /* Twice the old capacity plus the piece is enough even from an empty buffer: full pieces
           of 65536 bytes take it from 0 to 65536, then to 196608. */
        size_t wanted = out->size * 2 + size;
        /* A failed realloc leaves the old block allocated, so the fields change only once it has
           succeeded. */
        unsigned char *bigger = realloc(out->bytes, wanted);
        if (bigger == NULL)
            return -1;
        out->bytes = bigger;
        out->size = wanted;
    }
    memcpy(out->bytes + out->used, bytes, size);
    out->used += size;
    return 0;
}

static unsigned char *read_file(const char *path, size_t *size) {
    FILE *in = fopen(path, "rb");
    struct growing data = {NULL, 0, 0};
    unsigned char block[65536];
    size_t got;
    if (in == NULL)
        return NULL;
    while ((got = fread(block, 1, sizeof block, in)) > 0)
        if (append(&data, block, got) != 0)
            break;
    fclose(in);
    *size = data.used;
    /* An empty file never reaches append and leaves bytes NULL, which main would take for a
       failure; a one-byte block stands in for it. */
    return data.bytes != NULL ? data.bytes : malloc(1);
}

int main(int argc, char **argv) {
    struct growing packed = {NULL, 0, 0};
    unsigned char *data, *expanded;
    size_t size = 0, consumed = 0;
    int64_t length = 0;
    int status;

    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    data = read_file(argv[1], &size);
    if (data == NULL) {
        perror(argv[1]);
        return 1;
    }
    status = zorv_encode_stream("-lh5-", data, size, append, &packed, &length);
    if (status != ZORV_OK) {
        fprintf(stderr, "compressing: %s\n", zorv_status_name(status));
        return 1;
    }
    /* The extra byte keeps an empty file from asking for zero bytes, for which malloc may return
       NULL. */
    expanded = malloc(size + 1);
    status = expanded != NULL ? zorv_decode_stream("-lh5-", packed.bytes, packed.used, expanded, size, &consumed)
                              : ZORV_ERROR_MEMORY;
    if (status != ZORV_OK) {
        fprintf(stderr, "expanding: %s\n", zorv_status_name(status));
        return 1;
    }
    if (memcmp(data, expanded, size) != 0) {
        fprintf(stderr, "the bytes differ\n");
        return 1;
    }
    printf("%zu bytes, %" PRId64 " packed, the same after expanding\n", size, length);
    free(data);
    free(expanded);
    free(packed.bytes);
    return 0;
}
