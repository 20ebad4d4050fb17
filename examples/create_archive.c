/* Creates an LZH archive with libzorv from files and directory trees, each
 * member named as the program names it, compressed with "-lh5-". The
 * archive is built in a temporary file beside it and moved into place by
 * the commit, when it is whole: after a failure the writer is freed
 * without a commit, which leaves an archive of that name as it was.
 *
 *   create_archive ARCHIVE FILE...
 */
#include <stdio.h>

#include <zorv.h>

int main(int argc, char **argv) {
    zorv_writer *writer;
    int status;
    int i;

    if (argc < 3) {
        fprintf(stderr, "usage: %s ARCHIVE FILE...\n", argv[0]);
        return 2;
    }
    writer = zorv_writer_new(NULL);
    if (writer == NULL) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    status = zorv_writer_open_path(writer, argv[1], 0);
    if (status != ZORV_OK)
        fprintf(stderr, "%s: %s\n", argv[1], zorv_writer_message(writer));
    for (i = 2; status == ZORV_OK && i < argc; i++) {
        status = zorv_writer_add_path(writer, argv[i], NULL);
        if (status != ZORV_OK)
            fprintf(stderr, "%s: %s\n", argv[i], zorv_writer_message(writer));
    }
    if (status == ZORV_OK && (status = zorv_writer_commit(writer)) != ZORV_OK)
        fprintf(stderr, "%s: %s\n", argv[1], zorv_writer_message(writer));
    zorv_writer_free(writer);
    return status == ZORV_OK ? 0 : 1;
}
