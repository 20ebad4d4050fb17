/* Lists the members of an LZH archive with libzorv: size, packed size,
 * method, CRC and name, one line each, and tests each member's data.
 *
 *   list_archive ARCHIVE
 */
#include <inttypes.h>
#include <stdio.h>

#include <zorv.h>

int main(int argc, char **argv) {
    zorv_reader *reader;
    const zorv_member *member;
    int status;
    int failed = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: %s ARCHIVE\n", argv[0]);
        return 2;
    }
    reader = zorv_reader_new(NULL);
    if (reader == NULL) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    status = zorv_reader_open_path(reader, argv[1]);
    while (status == ZORV_OK && (status = zorv_reader_next(reader, &member)) == ZORV_OK) {
        unsigned crc = 0;
        int has_crc = zorv_member_crc(member, &crc);
        int tested = zorv_reader_test(reader);
        printf("%10" PRId64 " %10" PRId64 " %s %04x %s%s\n", zorv_member_size(member),
               zorv_member_packed_size(member), zorv_member_method(member), has_crc ? crc : 0u,
               zorv_member_name(member), tested == ZORV_OK ? "" : " (bad)");
        if (tested != ZORV_OK) {
            fprintf(stderr, "%s: %s\n", argv[1], zorv_reader_message(reader));
            failed = 1;
        }
    }
    if (status != ZORV_END) {
        fprintf(stderr, "%s: %s\n", argv[1], zorv_reader_message(reader));
        failed = 1;
    }
    zorv_reader_free(reader);
    return failed;
}
