#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "commands/archive.h"
#include "commands/commands.h"
#include "commands/gather.h"
#include "commands/new_archive.h"
#include "frontend/diagnostics.h"
#include "frontend/progress.h"
#include "frontend/terminal_text.h"
#include "header/header.h"

namespace zorv {

namespace {

// The paths whose members this run wrote, in the order written: after a
// move only these are removed, so that nothing the archive lacks is lost.
path_list stored_paths;

// Whether the last component of a path matches an exclude pattern.
bool is_path_excluded(const char* path) {
    char copy[path_buffer_size];
    bounded_copy(copy, path, sizeof copy);
    return is_excluded(::basename(copy));
}

// Whether a member name, taken as a path to update, stays inside the
// current directory: not absolute, and without a ".." component.
bool stays_inside(const char* name) {
    if (name[0] == '/')
        return false;
    for (const char* p = name; *p != '\0';) {
        const char* end = std::strchr(p, '/');
        std::size_t length = end == nullptr ? std::strlen(p) : static_cast<std::size_t>(end - p);
        if (length == 2 && p[0] == '.' && p[1] == '.')
            return false;
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return true;
}

// Whether a member is written for what add_path found: generic archives
// hold no directory or link members, and a dry run writes nothing.
bool writes_member(const std::FILE* input) {
    return !settings.no_execute && (input != nullptr || !settings.generic_format);
}

// Writes one new member: a provisional header, the data (compressed, or
// stored when that does not pay), then the final header in its place. Both
// headers carry the same stored path.
void write_member(std::FILE* input, std::FILE* temp, member_header* header, const stored_path& stored) {
    raise_newest_member_time(*header);
    off_t header_start = ::ftello(temp);
    write_member_header(temp, header, stored);
    if (is_symbolic_link(*header) && !settings.quiet) {
        print_shown("", header->name, " -> ");
        print_shown("", header->link_target, "\t- Symbolic Link\n");
    }
    if (header->original_size == 0) {
        progress_close_ratio(header->name, "Frozen", 0);
        return;
    }
    off_t input_start = ::ftello(input);
    off_t data_start = ::ftello(temp);
    std::int64_t read = 0, written = 0;
    std::uint16_t crc =
        encode_member(input, temp, header->original_size, &read, &written, header->name, header->method);
    off_t data_end;
    if (written >= read) {
        if (::fseeko(input, input_start, SEEK_SET) != 0 || ::fseeko(temp, data_start, SEEK_SET) != 0)
            report_fatal("cannot seek to store \"%s\"", header->name);
        crc = store_member_data(input, temp, header->original_size, &read, &written);
        if (std::fflush(temp) != 0)
            report_fatal("Cannot write to temporary file");
        data_end = ::ftello(temp);
        if (::ftruncate(::fileno(temp), data_end) != 0)
            report_error("cannot truncate archive");
        std::memcpy(header->method, "-lh0-", 5);
    } else {
        data_end = ::ftello(temp);
    }
    header->data_crc = crc;
    header->original_size = read;
    header->packed_size = written;
    // Each seek flushes what is buffered: a failed one is a failed write.
    if (header_start < 0 || data_end < 0 || ::fseeko(temp, header_start, SEEK_SET) != 0)
        report_fatal("Cannot write to temporary file");
    write_member_header(temp, header, stored);
    if (::fseeko(temp, data_end, SEEK_SET) != 0)
        report_fatal("Cannot write to temporary file");
}

// The stored path is prepared here unless a move prepared it before the
// merge. Only a member stored under the path's own name counts as stored.
void write_new_member(std::FILE* input, std::FILE* temp, member_header* header, const char* path,
                      const stored_path* prepared, bool name_whole) {
    if (!writes_member(input)) {
        raise_newest_member_time(*header);
        return;
    }
    stored_path own;
    if (prepared == nullptr) {
        own = prepare_stored_path(header);
        prepared = &own;
    }
    report_cut_path(*prepared);
    write_member(input, temp, header, *prepared);
    if (name_whole && prepared->whole)
        path_list_append(&stored_paths, path, std::strlen(path) + 1);
}

// A move removes what it stored: a name the archive cannot hold as it is
// (cut for its length, or not convertible) is refused before any old member
// of that name is dropped, so that the file stays where it is.
bool refused_for_move(const char* path, bool name_whole, const stored_path& stored) {
    if (name_whole && stored.whole)
        return false;
    if (name_whole && stored.too_long_for_level)
        report_error("the length of pathname \"%s\" is too long for header level 0; use header level 1 or 2",
                     path);
    else
        report_error("\"%s\" cannot be stored under its own name; it is not moved", path);
    return true;
}

std::FILE* add_path(const char* path, std::FILE* old, std::FILE* temp) {
    struct stat status;
    if (::lstat(path, &status) != 0) {
        report_error("Cannot access file \"%s\"", path);
        return old;
    }
    std::FILE* input = nullptr;
    if (!settings.no_execute && !S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode)) {
        input = std::fopen(path, "rb");
        if (input == nullptr) {
            report_error("Cannot open file \"%s\": %s", path, std::strerror(errno));
            return old;
        }
    }
    member_header header;
    bool name_whole = header_from_file(path, &status, &header);
    // The current directory itself gets no member: its entries are stored
    // under names relative to it, and the extraction root is never given an
    // archive's attributes.
    bool root = S_ISDIR(status.st_mode) && std::strcmp(header.name, "./") == 0;

    // Refused before any old member of its name is dropped.
    stored_path prepared;
    const stored_path* ready = nullptr;
    bool refused = false;
    if (!fits_header_level(header)) {
        report_error("\"%s\" is too large for header level %d; use header level 1 or 2", path,
                     header.header_level);
        refused = true;
    } else if (settings.delete_after && !root && writes_member(input)) {
        prepared = prepare_stored_path(&header);
        ready = &prepared;
        refused = refused_for_move(path, name_whole, prepared);
    }
    if (refused) {
        if (input != nullptr)
            std::fclose(input);
        return old;
    }

    bool written = false;
    while (old != nullptr && !root) {
        off_t start = ::ftello(old);
        member_header member;
        if (!read_old_member_header(old, &member)) {
            std::fclose(old);
            old = nullptr;
            break;
        }
        int order = settings.no_sort ? -1 : std::strcmp(member.name, header.name);
        if (order > 0) {
            ::fseeko(old, start, SEEK_SET);  // the member stays for later
            break;
        }
        if (order < 0) {
            carry_over_old_member(old, temp, start, member);
            continue;
        }
        skip_member_data(old, member);
        if (settings.update_only && member.modified_time >= header.modified_time) {
            if (!settings.no_execute)
                copy_old_member(old, temp, start, member);
        } else if (settings.no_execute) {
            print_shown("REPLACE ", path, "\n");
        } else {
            write_new_member(input, temp, &header, path, ready, name_whole);
        }
        written = true;
        break;
    }
    if (!written && !root) {
        if (settings.no_execute)
            print_shown("ADD ", path, "\n");
        else
            write_new_member(input, temp, &header, path, ready, name_whole);
    }
    if (input != nullptr)
        std::fclose(input);

    if (S_ISDIR(status.st_mode) && !settings.no_recursion) {
        int count;
        char** entries;
        if (list_directory(path, &count, &entries)) {
            for (int i = 0; i < count; ++i)
                old = add_path(entries[i], old, temp);
            free_name_array(entries);
        } else {
            // Its member stands, but holds none of what is in it.
            report_warning("Cannot open directory \"%s\": %s", path, std::strerror(errno));
        }
    }
    return old;
}

// For an update without names: the members whose files still exist.
void gather_member_paths(std::FILE* old) {
    off_t start = ::ftello(old);
    path_list list;
    path_list_init(&list);
    member_header member;
    while (read_old_member_header(old, &member)) {
        char name[path_buffer_size];
        bounded_copy(name, member.name, sizeof name);
        std::size_t length = std::strlen(name);
        bool directory = S_ISDIR(member.unix_mode);
        if (directory && length > 0 && name[length - 1] == '/')
            name[--length] = '\0';
        struct stat status;
        if ((directory || S_ISREG(member.unix_mode)) && ::stat(name, &status) == 0) {
            if (stays_inside(name))
                path_list_append(&list, name, length + 1);
            else
                report_warning("\"%s\" leads outside the current directory; not updated", name);
        }
        skip_member_data(old, member);
    }
    ::fseeko(old, start, SEEK_SET);
    path_list_to_array(&list, &settings.file_count, &settings.file_names);
}

// After a move: removes what the new archive holds, entries before the
// directories that contain them. A directory still holding files that were
// not stored stays.
void remove_stored_paths() {
    int count;
    char** paths;
    path_list_to_array(&stored_paths, &count, &paths);
    for (int i = count - 1; i >= 0; --i) {
        struct stat status;
        if (::lstat(paths[i], &status) == 0 && S_ISDIR(status.st_mode)) {
            if (settings.no_execute) {
                report_message("REMOVE DIRECTORY %s", paths[i]);
            } else if (::rmdir(paths[i]) != 0) {
                report_warning("Cannot remove directory \"%s\"", paths[i]);
            } else if (settings.verbose) {
                report_message("Removed %s.", paths[i]);
            }
        } else {
            remove_files(1, &paths[i]);
        }
    }
    free_name_array(paths);
}

}  // namespace

void add_command() {
    rebuild.newest_member_time = 0;
    if (settings.file_count == 0 && !settings.update_only) {
        report_error("No files given in argument, do nothing.");
        abort_run(1);
    }
    std::FILE* old = open_archive_for_reading();
    if (settings.update_only && settings.file_count == 0) {
        report_warning("No files given in argument");
        if (old == nullptr) {
            report_error("archive file \"%s\" does not exists.", settings.archive_name);
            abort_run(1);
        }
    }
    rebuild.new_archive_name = settings.archive_name;
    if (old != nullptr && settings.create_new) {
        std::fclose(old);
        old = nullptr;
    } else if (old != nullptr && has_executable_suffix(settings.archive_name)) {
        prepare_self_extracting_rewrite(old);
    }

    std::FILE* temp = settings.no_execute ? nullptr : create_temporary_archive();
    path_list_init(&stored_paths);

    if (settings.update_only && settings.file_count == 0)
        gather_member_paths(old);
    else if (!settings.no_sort)
        sort_by_member_name(settings.file_count, settings.file_names);
    screen_names(&settings.file_count, &settings.file_names);
    if (settings.file_count == 0) {
        if (old != nullptr)
            std::fclose(old);
        if (temp != nullptr)
            discard_temporary_archive(temp);
        return;
    }

    for (int i = 0; i < settings.file_count;) {
        const char* name = settings.file_names[i];
        if (std::strcmp(name, settings.archive_name) == 0) {
            report_warning("specified file \"%s\" is the generating archive. skip", name);
            for (int j = i + 1; j < settings.file_count; ++j)
                settings.file_names[j - 1] = settings.file_names[j];
            --settings.file_count;
            continue;
        }
        if (!is_path_excluded(name))
            old = add_path(name, old, temp);
        ++i;
    }

    if (old != nullptr) {
        for (;;) {
            off_t start = ::ftello(old);
            member_header member;
            if (!read_old_member_header(old, &member))
                break;
            carry_over_old_member(old, temp, start, member);
        }
        std::fclose(old);
    }

    if (!settings.no_execute)
        finish_temporary_archive(temp);
    announce_and_commit_new_archive();

    if (settings.delete_after) {
        if (settings.no_execute)
            remove_files(settings.file_count, settings.file_names);
        else
            remove_stored_paths();
    }
}

}  // namespace zorv
