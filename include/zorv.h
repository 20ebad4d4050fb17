/*
 * zorv.h - the LZH archive engine of Zorv as a library.
 *
 * Reads LZH archives of header levels 0 to 3 and every method of the format
 * ("-lh0-" to "-lh7-", "-lhx-", "-lzs-", "-lz5-", "-lz4-", "-pm0-", "-pm2-"),
 * extracts them into a directory, writes archives (header levels 0 to 2,
 * "-lh0-", "-lh1-", "-lh5-", "-lh6-" and "-lh7-") to a path or as a stream,
 * and codes bare method streams.
 *
 * Conventions:
 *  - Calls that can fail return an int: ZORV_OK (0), ZORV_END (1: nothing
 *    more), or a negative zorv_status. Accessors return their value.
 *  - Each handle (options, reader, writer) is opaque and independent: any
 *    number may be used at once on different threads, each handle by one
 *    thread at a time. Options are only read by the calls that take them,
 *    so that one options object may be given to many handles at once.
 *  - A reader or writer keeps the outcome of its last call: after an error,
 *    zorv_reader_message gives the engine's text for it and
 *    zorv_reader_error_number the system's errno (0 when the error was not
 *    the system's); after a call that succeeded, "" and 0.
 *  - The library never prints, never ends the process, installs no signal
 *    handler and lets no exception out. Memory it cannot get is
 *    ZORV_ERROR_MEMORY.
 *  - Names are NUL-terminated, in the system's encoding, with '/'
 *    separators. Defaults: the archive side is read as Shift_JIS (a name
 *    that is not valid Shift_JIS but is valid UTF-8 is taken as UTF-8) and
 *    written as Shift_JIS; the system side is UTF-8. A name the archive's
 *    encoding cannot hold is ZORV_ERROR_NAME, whose message names the
 *    "archive encoding" option.
 *  - Sizes and offsets are int64_t; offsets count the source's bytes from
 *    its start (for a descriptor and for callbacks that can seek: the
 *    positions of the file; for a source that cannot seek: from where the
 *    reading began).
 */
#ifndef ZORV_H
#define ZORV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZORV_API __attribute__((visibility("default")))
#else
#define ZORV_API
#endif

#define ZORV_VERSION_MAJOR 1
#define ZORV_VERSION_MINOR 2
#define ZORV_VERSION_PATCH 0
#define ZORV_VERSION_NUMBER (ZORV_VERSION_MAJOR * 10000 + ZORV_VERSION_MINOR * 100 + ZORV_VERSION_PATCH)
#define ZORV_VERSION_STRING "1.2.0"

/* The library's version, which may be newer than the header's: "1.2.0",
 * and 10200 in the form of ZORV_VERSION_NUMBER. */
ZORV_API const char *zorv_version(void);
ZORV_API unsigned zorv_version_number(void);

/* ------------------------------------------------------------ statuses */

typedef enum zorv_status {
    ZORV_OK = 0,
    ZORV_END = 1,                  /* no more members, or no more data */
    ZORV_ERROR_ARGUMENT = -1,      /* a bad argument, or a call out of order */
    ZORV_ERROR_MEMORY = -2,        /* not enough memory */
    ZORV_ERROR_SYSTEM = -3,        /* a system call failed: see the error number */
    ZORV_ERROR_NOT_ARCHIVE = -4,   /* not an LZH archive */
    ZORV_ERROR_HEADER = -5,        /* a damaged member header */
    ZORV_ERROR_TRUNCATED = -6,     /* the source ends inside a member */
    ZORV_ERROR_DATA = -7,          /* damaged compressed data */
    ZORV_ERROR_CRC = -8,           /* the data's CRC differs from the header's */
    ZORV_ERROR_METHOD = -9,        /* a method the library cannot code */
    ZORV_ERROR_NAME = -10,         /* a name that cannot be converted */
    ZORV_ERROR_REFUSED = -11,      /* extraction refused: outside the target, through a link */
    ZORV_ERROR_EXISTS = -12,       /* the file exists and overwriting was not asked for */
    ZORV_ERROR_LOCKED = -13,       /* another writer holds the archive (no waiting asked) */
    ZORV_ERROR_CALLBACK = -14,     /* a callback of the caller's reported failure */
    ZORV_ERROR_NO_MEMBER = -15     /* a name that selects no member */
} zorv_status;

/* A constant name of a status: "ok", "end", "argument_error",
 * "memory_error", "system_error", "not_archive", "header_error",
 * "truncated", "data_error", "crc_error", "unknown_method", "name_error",
 * "refused", "exists", "locked", "callback_error", "no_member"; "unknown"
 * for any other number. */
ZORV_API const char *zorv_status_name(int status);

/* --------------------------------------------------------- member outcomes */

/* What became of one member in an extraction or a test: the same set, by
 * the same names, as the program's JSON records report. An outcome keeps its
 * number and name; new ones are only ever added at the end. */
typedef enum zorv_outcome {
    ZORV_OUTCOME_OK = 0,                /* "ok": tested, the data decodes and its CRC agrees */
    ZORV_OUTCOME_EXTRACTED = 1,         /* "extracted": made at its path */
    ZORV_OUTCOME_NOT_TESTED = 2,        /* "not_tested": a dry run of a test */
    ZORV_OUTCOME_NOT_EXTRACTED = 3,     /* "not_extracted": nothing made (a dry run, a member passed over) */
    ZORV_OUTCOME_SKIPPED_EXISTING = 4,  /* "skipped_existing": a file of its name exists and is kept */
    ZORV_OUTCOME_NOT_A_FILE = 5,        /* "not_a_file": something that is not a file is at its path, kept */
    ZORV_OUTCOME_UNKNOWN_TYPE = 6,      /* "unknown_type": a device, a FIFO or another kind, made only when forced */
    ZORV_OUTCOME_UNKNOWN_METHOD = 7,    /* "unknown_method": data of a method the library cannot expand */
    ZORV_OUTCOME_UNSAFE_PATH = 8,       /* "unsafe_path": a path that climbs out of the target or through a link */
    ZORV_OUTCOME_CRC_ERROR = 9,         /* "crc_error": decoded, and the CRC differs */
    ZORV_OUTCOME_BAD_TABLE = 10,        /* "bad_table": the coded data is damaged and does not decode */
    ZORV_OUTCOME_FAILED = 11            /* "failed": anything else that kept it from being made or tested */
} zorv_outcome;

/* A constant name of an outcome (above); "unknown" for any other number. */
ZORV_API const char *zorv_outcome_name(int outcome);

/* ------------------------------------------------------------- callbacks */

/* Reads up to size bytes into buffer: the count read, 0 at the end, -1 on
 * an error. */
typedef ptrdiff_t (*zorv_read_fn)(void *user, void *buffer, size_t size);
/* Writes size bytes: 0 when all were written, -1 on an error. */
typedef int (*zorv_write_fn)(void *user, const void *bytes, size_t size);
/* Moves to offset from whence (SEEK_SET, SEEK_CUR, SEEK_END): the new
 * position, or -1 on an error. */
typedef int64_t (*zorv_seek_fn)(void *user, int64_t offset, int whence);
/* Progress of a member being coded: bytes done of total. */
typedef void (*zorv_progress_fn)(void *user, const char *name, int64_t done, int64_t total);
/* A warning met on the way (a damaged record passed over, bytes before the
 * first header), as the engine words it. */
typedef void (*zorv_warning_fn)(void *user, const char *text);

/* --------------------------------------------------------------- options */

typedef struct zorv_options zorv_options;

/* New options with every default; null when out of memory. A handle copies
 * the options it is made with: later changes do not reach it. */
ZORV_API zorv_options *zorv_options_new(void);
ZORV_API void zorv_options_free(zorv_options *options); /* null is allowed */

/* Encodings of names: "sjis" (the archive side's default), "utf8" (the
 * system side's default), "euc", "latin1", "cap", or any name iconv knows
 * both ways; null restores the default. ZORV_ERROR_ARGUMENT for a name
 * that iconv does not know. Setting the archive side's encoding turns the
 * UTF-8 fallback of the default off. */
ZORV_API int zorv_options_set_archive_encoding(zorv_options *options, const char *encoding);
ZORV_API int zorv_options_set_system_encoding(zorv_options *options, const char *encoding);
/* Text mode: CR LF to LF when reading, LF to CR LF when writing (0 off, the
 * default; 1 on). */
ZORV_API int zorv_options_set_text_mode(zorv_options *options, int on);
/* Read damaged archives as far as they go: the dictionary starts with
 * zeros in place of spaces (default off). */
ZORV_API int zorv_options_set_broken_archive(zorv_options *options, int on);
/* Threads that code at once: 0 the default (the processors the process
 * may use, at most 16), 1 the calling thread alone. A writer codes the
 * chunks of a member of 4 MiB or more on them, the same bytes whatever
 * their number. Threads that cannot be had (memory, limits) make the work
 * go on with fewer. */
ZORV_API int zorv_options_set_threads(zorv_options *options, int threads);
/* Writing: "-lh5-" (default), "-lh6-", "-lh7-", "-lh1-" or "-lh0-"; header
 * level 0, 1 or 2 (default 2). */
ZORV_API int zorv_options_set_method(zorv_options *options, const char *method);
ZORV_API int zorv_options_set_header_level(zorv_options *options, int level);
/* Extraction: overwrite existing files (default: skip them). */
ZORV_API int zorv_options_set_overwrite(zorv_options *options, int on);
/* Writing: fail with ZORV_ERROR_LOCKED instead of waiting for another
 * writer of the same archive (default: wait). */
ZORV_API int zorv_options_set_no_wait(zorv_options *options, int on);
/* Callbacks (null: none), called on the thread that made the call which
 * meets what they report. */
ZORV_API int zorv_options_set_progress(zorv_options *options, zorv_progress_fn progress, void *user);
ZORV_API int zorv_options_set_warnings(zorv_options *options, zorv_warning_fn warning, void *user);

/* ---------------------------------------------------------------- members */

/* One member's header, as the reader's last zorv_reader_next gave it; valid
 * until the reader's next call of zorv_reader_next, zorv_reader_seek,
 * zorv_reader_scan, an open or zorv_reader_free. */
typedef struct zorv_member zorv_member;

/* The name, converted to the system's encoding. */
ZORV_API const char *zorv_member_name(const zorv_member *member);
/* The path as stored, in the archive's encoding and separators: *length
 * bytes, not terminated. */
ZORV_API const unsigned char *zorv_member_stored_name(const zorv_member *member, size_t *length);
ZORV_API const char *zorv_member_method(const zorv_member *member); /* "-lh5-" */
ZORV_API int64_t zorv_member_size(const zorv_member *member);        /* the original size */
ZORV_API int64_t zorv_member_packed_size(const zorv_member *member); /* the size in the archive */
/* 1 and the CRC in *crc, or 0 when the header carries none. */
ZORV_API int zorv_member_crc(const zorv_member *member, unsigned *crc);
/* Seconds since the epoch; *local (when not null) is 1 when the header held
 * an MS-DOS stamp of local time, read in the process's time zone. */
ZORV_API int64_t zorv_member_time(const zorv_member *member, int *local);
/* The Unix mode with its type bits, as the header gives it or as the
 * program makes it for a header without one. */
ZORV_API unsigned zorv_member_mode(const zorv_member *member);
ZORV_API unsigned zorv_member_dos_attribute(const zorv_member *member); /* the MS-DOS attribute byte */
/* 1 and the ids, or 0 when the header carries none. */
ZORV_API int zorv_member_owner(const zorv_member *member, unsigned *uid, unsigned *gid);
ZORV_API const char *zorv_member_user_name(const zorv_member *member);  /* "" when none */
ZORV_API const char *zorv_member_group_name(const zorv_member *member); /* "" when none */
ZORV_API int zorv_member_header_level(const zorv_member *member); /* 0 to 3 */
ZORV_API int zorv_member_os(const zorv_member *member);              /* the header's system byte */
ZORV_API const char *zorv_member_os_name(const zorv_member *member); /* "MS-DOS", "UNIX", "Amiga", ... */
/* Where the member's header and its data begin in the source. */
ZORV_API int64_t zorv_member_header_offset(const zorv_member *member);
ZORV_API int64_t zorv_member_data_offset(const zorv_member *member);
/* 1 for a directory, for a symbolic link; else 0. */
ZORV_API int zorv_member_is_directory(const zorv_member *member);
ZORV_API int zorv_member_is_symlink(const zorv_member *member);
ZORV_API const char *zorv_member_link_target(const zorv_member *member); /* "" when none */
ZORV_API const char *zorv_member_comment(const zorv_member *member);     /* "" when none */

/* ----------------------------------------------------------------- reading */

typedef struct zorv_reader zorv_reader;

/* A reader with the options (null: the defaults); null when out of memory. */
ZORV_API zorv_reader *zorv_reader_new(const zorv_options *options);
/* Stops what the reader does and frees it; null is allowed. */
ZORV_API void zorv_reader_free(zorv_reader *reader);

/* Gives the reader its source, in place of the one it had. The descriptor,
 * the memory and the callbacks' source stay the caller's and must outlive
 * the reader's use of them; a descriptor is read with pread where it can
 * seek (its own offset is left alone) and with read where it cannot. A
 * null seek callback makes a source that cannot seek. Nothing is read yet:
 * whether the source is an archive shows at the first zorv_reader_next. */
ZORV_API int zorv_reader_open_path(zorv_reader *reader, const char *path);
ZORV_API int zorv_reader_open_fd(zorv_reader *reader, int fd);
ZORV_API int zorv_reader_open_memory(zorv_reader *reader, const void *data, size_t size);
ZORV_API int zorv_reader_open_callbacks(zorv_reader *reader, zorv_read_fn read, zorv_seek_fn seek, void *user);

/* The next member: ZORV_OK and *member, or ZORV_END after the last. The
 * first call finds the first header, passing over a self-extracting
 * program part before it (ZORV_ERROR_NOT_ARCHIVE when there is none). What
 * of the current member's data was not read is passed over. */
ZORV_API int zorv_reader_next(zorv_reader *reader, const zorv_member **member);
/* Goes to the member whose header is at header_offset (given by
 * zorv_member_header_offset or by a scan), for a source that can seek
 * (ZORV_ERROR_ARGUMENT for one that cannot); the next zorv_reader_next
 * reads it, and the members after it. */
ZORV_API int zorv_reader_seek(zorv_reader *reader, int64_t header_offset);

/* A member's data is given once, by one of the three calls below; to go
 * over it again, seek to its header. A directory or link has none. */

/* Reads the current member's data in pieces: up to size bytes into buffer
 * and their count in *produced (set by every call). ZORV_OK while data
 * comes; ZORV_END with nothing produced once all of it was given. The CRC
 * is checked once the end is known: ZORV_ERROR_CRC in place of ZORV_OK when
 * it differs, on the call that gives the last bytes (they are in the
 * buffer all the same), or in place of ZORV_END on the call after them. A
 * damaged or cut stream gives its error after the bytes expanded before
 * it. An error stays: the calls after it give it again. Memory is bounded
 * whatever the member's size (two pieces of 256 KiB): a large member is
 * expanded by a thread of the reader's own, a piece ahead of the caller;
 * from read callbacks, only while the caller is inside this call. */
ZORV_API int zorv_reader_read(zorv_reader *reader, void *buffer, size_t size, size_t *produced);
/* Writes the current member's whole data through the callback, on the
 * calling thread, and checks its CRC. */
ZORV_API int zorv_reader_write_to(zorv_reader *reader, zorv_write_fn write, void *user);
/* Expands the current member and checks its CRC. */
ZORV_API int zorv_reader_test(zorv_reader *reader);

/* The outcome of the reader's last call (see the conventions above). */
ZORV_API const char *zorv_reader_message(const zorv_reader *reader);
ZORV_API int zorv_reader_error_number(const zorv_reader *reader);

/* Archives anywhere in the source, from its start (firmware, disk images,
 * programs): each is passed to found with its first header's offset and
 * the offset just past it (past its end mark, or its last member). found
 * returns 0 to go on, anything else to stop the scan there (which then
 * returns ZORV_OK). After a scan, zorv_reader_seek leads to an archive
 * found. */
typedef int (*zorv_found_fn)(void *user, int64_t offset, int64_t end);
ZORV_API int zorv_reader_scan(zorv_reader *reader, zorv_found_fn found, void *user);

/* -------------------------------------------------------------- extracting */

/* One member's outcome, valid during the callback. A caller reads a field
 * only when size shows that the record holds it: fields are added at its
 * end. */
typedef struct zorv_extract_record {
    size_t size;           /* of this record */
    const char *name;      /* the member's name */
    const char *path;      /* the path written, or that would have been */
    int outcome;           /* a zorv_outcome */
    int status;            /* the zorv_status that goes with it (ZORV_OK for ZORV_OUTCOME_OK) */
    const char *reason;    /* why it failed (its first error, else warning); null for ZORV_OK */
} zorv_extract_record;
typedef void (*zorv_outcome_fn)(void *user, const zorv_extract_record *record);

/* Extraction flags. */
#define ZORV_EXTRACT_EXACT_NAMES 1u        /* names are member names, not patterns */
#define ZORV_EXTRACT_IGNORE_DIRECTORIES 2u /* each member into the directory itself */

/* Extracts the members that names select (all when name_count is 0) from
 * the reader's archive, from its start, into directory (null or "": the
 * current directory), with every rule of the program: names that would
 * escape the directory and paths through symbolic links are refused;
 * existing files are skipped unless overwriting was asked for, and replaced
 * through a new file moved into place; modes, times and (for root) owners
 * restored; directories' attributes set at the end. The whole extraction
 * runs on the calling thread. outcome, when not null, hears of every
 * member in archive order; a member's status goes with its outcome:
 * ZORV_ERROR_EXISTS for a file kept or something not a file in its place,
 * ZORV_ERROR_REFUSED for a path refused or a kind of file not made (a
 * device, a FIFO: made as an empty file when overwriting, as the program's
 * f does), ZORV_ERROR_METHOD, ZORV_ERROR_CRC (the file is kept),
 * ZORV_ERROR_DATA, ZORV_ERROR_TRUNCATED, or the system's failure. Returns
 * ZORV_OK when every member was extracted, else the first failure's status
 * and message; a name that selected nothing is ZORV_ERROR_NO_MEMBER. A
 * refused path, damaged data and the end of the archive inside a member
 * end the extraction: the file being written is removed, and a file it was
 * to replace stays as it was. Afterwards the reader reads the archive again
 * from its start; a source that cannot seek is extracted only before
 * anything of it was read (else ZORV_ERROR_ARGUMENT), and is at its end
 * afterwards. */
ZORV_API int zorv_reader_extract(zorv_reader *reader, const char *directory, const char *const *names,
                                 size_t name_count, unsigned flags, zorv_outcome_fn outcome, void *user);

/* The files that the reader's extraction now running has made and not
 * finished (a partial file): for the caller's signal handler, which removes
 * them. Async-signal-safe: no allocation, no lock. Gives up to max names
 * into names and returns their count. */
ZORV_API size_t zorv_reader_unfinished_files(const zorv_reader *reader, const char **names, size_t max);

/* ----------------------------------------------------------------- writing */

typedef struct zorv_writer zorv_writer;

/* A writer with the options (null: the defaults); null when out of memory.
 * Its method and header level are the options' until it is given others.
 * A writer writes one archive: after its commit, or after a failure it
 * cannot go on from (the temporary archive could not be written, a write
 * callback failed), its calls give ZORV_ERROR_ARGUMENT and only free is
 * left. Any other failure (a file that cannot be read, a name that the
 * archive's encoding cannot hold) adds nothing, and the writer goes on. */
ZORV_API zorv_writer *zorv_writer_new(const zorv_options *options);
/* Without a commit, the writer's work is dropped: the archive stays as it
 * was, no temporary or spill file is left and the lock is let go. Null is
 * allowed. */
ZORV_API void zorv_writer_free(zorv_writer *writer);

/* Opening flags. */
#define ZORV_WRITE_UPDATE 1u    /* keep the members of an existing archive */
#define ZORV_WRITE_EXCLUSIVE 2u /* fail when the archive exists */

/* The archive at path: the new archive is built in a temporary file beside
 * it and moved into place by zorv_writer_commit, with the archive's other
 * writers held off meanwhile (the lock is taken here: a writer that holds
 * it is waited for, or with the no-wait option ZORV_ERROR_LOCKED). Without
 * ZORV_WRITE_UPDATE an existing archive is replaced whole at the commit;
 * with it, its members are kept, in their order, byte for byte (a damaged
 * archive is ZORV_ERROR_HEADER, one that is not an archive
 * ZORV_ERROR_NOT_ARCHIVE). The new archive keeps an old one's mode and
 * group. A writer that failed to open may open again. */
ZORV_API int zorv_writer_open_path(zorv_writer *writer, const char *path, unsigned flags);
/* An archive written as a stream through the callback: each member goes
 * out once it is whole (held meanwhile in memory, or past 4 MiB in a file
 * without a name in /tmp), in the order added, and the end mark at the
 * commit. A name given again is a second member; nothing can be deleted. */
ZORV_API int zorv_writer_open_callback(zorv_writer *writer, zorv_write_fn write, void *user);

/* The order of the members of an archive at a path: the old ones (on an
 * update) in their order; a member added, or copied, under the name of a
 * member already there (old, or added before) takes the place of the first
 * of that name, and the others of the name go; the others after the old
 * ones, in the order added. Names given are tidied as the program tidies
 * paths: leading "../" and "./" components and repeated '/' go. */

/* A member from a file, symbolic link or directory tree of the file system,
 * as the program's a stores them, named name (null: from path, as the
 * program names it; a tree's entries by their paths under name). A file of
 * a tree that cannot be read is left out and the others are added: the call
 * then gives the first failure. */
ZORV_API int zorv_writer_add_path(zorv_writer *writer, const char *path, const char *name);
/* A member of size bytes from memory, named name, with its time and Unix
 * mode (a regular file's type bits are added when mode has none). */
ZORV_API int zorv_writer_add_memory(zorv_writer *writer, const char *name, const void *data, size_t size,
                                    int64_t time, unsigned mode);
/* The same from the callback, until it gives its end. */
ZORV_API int zorv_writer_add_callback(zorv_writer *writer, const char *name, zorv_read_fn read, void *user,
                                      int64_t time, unsigned mode);
/* A directory member. */
ZORV_API int zorv_writer_add_directory(zorv_writer *writer, const char *name, int64_t time, unsigned mode);
/* The reader's current member as it stands, byte for byte, header and
 * data; the reader's source must be able to seek (else ZORV_ERROR_ARGUMENT).
 * Data not yet read may still be read from the reader afterwards; a piece
 * of it being read is given no more. A source that ends inside the member
 * is ZORV_ERROR_TRUNCATED, and nothing of it is written. */
ZORV_API int zorv_writer_copy_member(zorv_writer *writer, zorv_reader *reader);
/* Drops the kept members of the name, old or added (a directory's also by
 * its name without the final '/'): ZORV_ERROR_NO_MEMBER when there is none.
 * An archive written as a stream has nothing to take back:
 * ZORV_ERROR_ARGUMENT. */
ZORV_API int zorv_writer_delete(zorv_writer *writer, const char *name);
/* The method ("-lh5-", "-lh6-", "-lh7-", "-lh1-" or "-lh0-"; any other is
 * ZORV_ERROR_ARGUMENT) and the header level (0, 1 or 2) of the members
 * added from now on. Data that does not get smaller is stored as "-lh0-",
 * as the program stores it. */
ZORV_API int zorv_writer_set_method(zorv_writer *writer, const char *method);
ZORV_API int zorv_writer_set_header_level(zorv_writer *writer, int level);
/* Ends the archive and moves it into place, with the interrupting signals
 * held off on the calling thread while it does (its mask is given back).
 * Afterwards the writer accepts only free. */
ZORV_API int zorv_writer_commit(zorv_writer *writer);

/* The files that the writer has made and not finished (its temporary
 * archive): as zorv_reader_unfinished_files. */
ZORV_API size_t zorv_writer_unfinished_files(const zorv_writer *writer, const char **names, size_t max);

/* The outcome of the writer's last call (see the conventions above). */
ZORV_API const char *zorv_writer_message(const zorv_writer *writer);
ZORV_API int zorv_writer_error_number(const zorv_writer *writer);

/* ------------------------------------------------------------ bare streams */

/* Compresses size bytes with a method ("-lh1-", "-lh5-", "-lh6-", "-lh7-")
 * into a bare stream written through the callback, in pieces; *packed
 * (when not null) gets its length. The stream may be longer than the data. */
ZORV_API int zorv_encode_stream(const char *method, const void *data, size_t size, zorv_write_fn write,
                                void *user, int64_t *packed);
/* Expands a bare stream of any method that the reader expands (the stored
 * ones copy) from packed_size bytes at packed into exactly original_size
 * bytes at output; *consumed (when not null) gets the packed bytes read.
 * ZORV_ERROR_TRUNCATED when the stream ends first, ZORV_ERROR_DATA when it
 * is damaged. */
ZORV_API int zorv_decode_stream(const char *method, const void *packed, size_t packed_size, void *output,
                                size_t original_size, size_t *consumed);

#ifdef __cplusplus
}
#endif

#endif /* ZORV_H */
