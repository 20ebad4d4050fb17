/*
 * The library's side of the benchmark of a large member: the first member of
 * an archive read through callbacks, or a file written as the one member of
 * a new archive through a read callback, on one thread.
 *
 *   library_member read ARCHIVE
 *   library_member write ARCHIVE FILE METHOD
 *
 * Reading, the archive comes through read and seek callbacks over its
 * descriptor and the data goes to a write callback that drops it; writing,
 * the file's data comes through a read callback over its descriptor.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <zorv.h>

static ptrdiff_t read_fd(void *user, void *buffer, size_t size) {
    return read(*(int *)user, buffer, size);
}

static int64_t seek_fd(void *user, int64_t offset, int whence) {
    return lseek(*(int *)user, (off_t)offset, whence);
}

static int drop(void *user, const void *bytes, size_t size) {
    (void)user;
    (void)bytes;
    (void)size;
    return 0;
}

static int fail(const char *what, const char *message) {
    fprintf(stderr, "library_member: %s: %s\n", what, message);
    return 1;
}

static int read_member(zorv_options *options, const char *path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fail(path, strerror(errno));
    zorv_reader *reader = zorv_reader_new(options);
    const zorv_member *member;
    int status = zorv_reader_open_callbacks(reader, read_fd, seek_fd, &fd);
    if (status == ZORV_OK)
        status = zorv_reader_next(reader, &member);
    if (status == ZORV_OK)
        status = zorv_reader_write_to(reader, drop, NULL);
    int failed = status != ZORV_OK ? fail(path, zorv_reader_message(reader)) : 0;
    zorv_reader_free(reader);
    close(fd);
    return failed;
}

static int write_member(zorv_options *options, const char *archive, const char *path, const char *method) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fail(path, strerror(errno));
    zorv_writer *writer = zorv_writer_new(options);
    int status = zorv_writer_open_path(writer, archive, 0);
    if (status == ZORV_OK)
        status = zorv_writer_set_method(writer, method);
    if (status == ZORV_OK)
        status = zorv_writer_add_callback(writer, path, read_fd, &fd, 0, 0644);
    if (status == ZORV_OK)
        status = zorv_writer_commit(writer);
    int failed = status != ZORV_OK ? fail(archive, zorv_writer_message(writer)) : 0;
    zorv_writer_free(writer);
    close(fd);
    return failed;
}

int main(int argc, char **argv) {
    zorv_options *options = zorv_options_new();
    zorv_options_set_threads(options, 1);
    int failed;
    if (argc == 3 && strcmp(argv[1], "read") == 0)
        failed = read_member(options, argv[2]);
    else if (argc == 5 && strcmp(argv[1], "write") == 0)
        failed = write_member(options, argv[2], argv[3], argv[4]);
    else
        failed = fail("usage", "library_member read ARCHIVE | write ARCHIVE FILE METHOD");
    zorv_options_free(options);
    return failed;
}
