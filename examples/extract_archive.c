/* Extracts every member of an LZH archive with libzorv into a directory,
 * under the program's safety rules (no name leads out of the directory or
 * through a symbolic link, existing files are left alone), and prints what
 * became of each member: its outcome and name, and for a member that was
 * not extracted the reason.
 *
 *   extract_archive ARCHIVE [DIRECTORY]
 */
#include <stddef.h>
#include <stdio.h>

#include <zorv.h>

/* A field of the outcome's record that this library's record holds: a
 * library older than the header may give a shorter one. */
#define HAS_FIELD(record, field) \
    ((record)->size >= offsetof(zorv_extract_record, field) + sizeof((record)->field))

/* The outcome callback: one line per member. */
static void report(void *user, const zorv_extract_record *record) {
    const char *reason = HAS_FIELD(record, reason) ? record->reason : NULL;
    (void)user;
    if (reason != NULL)
        printf("%s %s: %s\n", zorv_outcome_name(record->outcome), record->name, reason);
    else
        printf("%s %s\n", zorv_outcome_name(record->outcome), record->name);
}

int main(int argc, char **argv) {
    zorv_reader *reader;
    int status;

    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s ARCHIVE [DIRECTORY]\n", argv[0]);
        return 2;
    }
    reader = zorv_reader_new(NULL);
    if (reader == NULL) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    status = zorv_reader_open_path(reader, argv[1]);
    if (status == ZORV_OK)
        status = zorv_reader_extract(reader, argc == 3 ? argv[2] : NULL, NULL, 0, 0, report, NULL);
    if (status != ZORV_OK)
        fprintf(stderr, "%s: %s\n", argv[1], zorv_reader_message(reader));
    zorv_reader_free(reader);
    return status == ZORV_OK ? 0 : 1;
}
