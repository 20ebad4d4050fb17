// Building the header of a file, directory or symbolic link that is about to
// be added, from its path and its lstat status.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "format/header.h"
#include "format/header_format.h"

namespace zorv {

namespace {

constexpr std::int64_t largest_32bit_size = 0xFFFFFFFF;
// A written header never exceeds its 4096-byte buffer, so neither does the
// extended-header chain that level 1 adds to the packed size.
constexpr std::int64_t largest_chain = header_buffer_size;

bool is_parent_component(const char* p) { return p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0'); }

// Where the member name starts within `path` once the leading ".."
// components are removed; warns about what was removed when asked to.
const char* skip_parent_components(const char* path, reporter* warn) {
    if (std::strcmp(path, "..") == 0) {
        if (warn != nullptr)
            warn->warning("Removing leading `..' from member name.");
        return path + 1;
    }
    if (path[0] == '\0' || std::strstr(path, "..") == nullptr)
        return path;

    const char* start = path;
    bool found = false;
    const char* p = path;
    while (*p != '\0') {
        if (is_parent_component(p)) {
            found = true;
            if (p[2] == '/') {
                p += 3;
                start = p;
                // A doubled '/' after "../" is passed over too, but the
                // name keeps it, so "..//x" becomes "/x".
                if (*p == '/')
                    ++p;
            } else {
                p += 2;
                start = p;
            }
        } else {
            const char* slash = std::strchr(p, '/');
            p = slash != nullptr ? slash + 1 : p + std::strlen(p);
        }
    }
    if (!found)
        return path;
    if (warn != nullptr)
        warn->warning("Removing leading `%.*s' from member name.", static_cast<int>(start - path), path);
    return start;
}

// Copies `source` into `name` (member_name_size bytes), dropping "./"
// components and collapsing runs of '/'. A leading '/' is kept, as is a final
// "." component; an empty result becomes ".". Returns false when the name
// had to be cut.
bool copy_tidy_name(char* name, const char* source) {
    std::size_t length = 0;
    const std::size_t capacity = member_name_size;
    while (*source != '\0') {
        if (source[0] == '.' && source[1] == '/') {
            source += 2;
        } else {
            while (*source != '\0' && *source != '/' && length < capacity - 1)
                name[length++] = *source++;
            if (*source == '/' && length < capacity - 1)
                name[length++] = *source++;
            if (capacity - length < 2)
                break;
        }
        while (*source == '/')
            ++source;
    }
    if (length == 0)
        name[length++] = '.';
    name[length] = '\0';
    while (*source == '/')
        ++source;
    return *source == '\0';
}

}  // namespace

void member_name_of_path(const char* path, char* name) {
    copy_tidy_name(name, skip_parent_components(path, nullptr));
}

bool needs_size_record(std::int64_t file_size, int header_level, bool text_mode) {
    // Stored data is never larger than what was read, and text mode at most
    // doubles the file by turning each LF into CR LF.
    std::int64_t largest = file_size;
    if (text_mode)
        largest = file_size > largest_32bit_size ? file_size : 2 * file_size;
    if (header_level == 1)
        largest += largest_chain;
    return largest > largest_32bit_size;
}

bool fits_header_level(const member_header& header) {
    return !(header.header_level == 0 && header.has_size_record);
}

namespace {

// A directory's name ends in '/': false when there is no room for it.
bool end_directory_name(member_header* header, reporter& reports) {
    std::size_t length = std::strlen(header->name);
    if (header->name[length - 1] == '/')
        return true;
    if (length <= member_name_size - 2) {
        header->name[length] = '/';
        header->name[length + 1] = '\0';
        return true;
    }
    reports.warning("the length of dirname \"%s\" is too long.", header->name);
    return false;
}

}  // namespace

bool header_from_fields(const char* name, std::int64_t modified_time, unsigned mode, std::int64_t size,
                        member_header* header, const header_writing& how, reporter& reports) {
    std::memset(header, 0, sizeof *header);
    const bool directory = S_ISDIR(mode);
    std::memcpy(header->method, directory ? method_directory : method_stored, method_length);
    header->original_size = directory ? 0 : size;
    header->dos_attribute = directory ? dos_attribute_directory : dos_attribute_file;
    header->header_level = static_cast<std::uint8_t>(how.level);
    bool whole = copy_tidy_name(header->name, skip_parent_components(name, &reports));
    header->os_id = os_id_unix;
    header->modified_time = modified_time;
    header->unix_mode = static_cast<std::uint16_t>((mode & 07777) | (directory ? S_IFDIR : S_IFREG));
    header->unix_uid = static_cast<std::uint16_t>(::getuid());
    header->unix_gid = static_cast<std::uint16_t>(::getgid());
    if (directory && !end_directory_name(header, reports))
        whole = false;
    header->has_size_record =
        needs_size_record(header->original_size, header->header_level, how.text_mode) ? 1 : 0;
    return whole;
}

bool header_from_file(const char* path, const struct stat* status, member_header* header, const header_writing& how,
                      reporter& reports) {
    std::memset(header, 0, sizeof *header);
    std::memcpy(header->method, method_stored, method_length);
    header->original_size = status->st_size;
    header->dos_attribute = dos_attribute_file;
    header->header_level = static_cast<std::uint8_t>(how.level);

    bool whole = copy_tidy_name(header->name, skip_parent_components(path, &reports));

    header->data_crc = 0;
    header->os_id = os_id_unix;
    header->modified_time = status->st_mtime;
    header->unix_mode = static_cast<std::uint16_t>(status->st_mode);
    header->unix_uid = static_cast<std::uint16_t>(status->st_uid);
    header->unix_gid = static_cast<std::uint16_t>(status->st_gid);

    if (S_ISDIR(status->st_mode)) {
        std::memcpy(header->method, method_directory, method_length);
        header->dos_attribute = dos_attribute_directory;
        header->original_size = 0;
        if (!end_directory_name(header, reports))
            whole = false;
    } else if (S_ISLNK(status->st_mode)) {
        std::memcpy(header->method, method_directory, method_length);
        header->dos_attribute = dos_attribute_directory;
        header->original_size = 0;
        ssize_t length = ::readlink(path, header->link_target, member_name_size - 1);
        header->link_target[length > 0 ? length : 0] = '\0';
    }

    header->has_size_record =
        needs_size_record(header->original_size, header->header_level, how.text_mode) ? 1 : 0;
    return whole;
}

}  // namespace zorv
