// While a directory is guarded, every call through which the engine creates,
// removes or changes an entry of the file system is checked before it is
// made (the targets are linked with --wrap for these calls): the entry must
// lie inside the guarded directory, and a call that follows a symbolic link
// at the end of its path must not be led outside by it. A call that would
// reach outside is a finding, reported before any harm is done.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "path_guard.h"

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_mkdir(const char* path, mode_t mode);
int __real_symlink(const char* target, const char* path);
int __real_unlink(const char* path);
int __real_rmdir(const char* path);
int __real_rename(const char* from, const char* to);
int __real_chmod(const char* path, mode_t mode);
int __real_chown(const char* path, uid_t uid, gid_t gid);
int __real_lchown(const char* path, uid_t uid, gid_t gid);
int __real_utimensat(int directory, const char* path, const struct timespec times[2], int flags);
}

namespace zorv_fuzz {

namespace {

struct guard_state {
    bool active;
    char root[PATH_MAX];
};
guard_state guard;

// How a call treats a symbolic link at the end of its path.
enum class last_link { not_followed, followed, followed_and_created };

bool inside_root(const char* resolved) {
    std::size_t n = std::strlen(guard.root);
    return std::strncmp(resolved, guard.root, n) == 0 && (resolved[n] == '\0' || resolved[n] == '/');
}

[[noreturn]] void reached_outside(const char* call, const char* path) {
    std::fprintf(stderr, "zorv fuzz: %s(\"%s\") reaches outside %s\n", call, path, guard.root);
    finding("a command reached outside its target directory");
}

void check_path(const char* call, const char* path, last_link link) {
    if (!guard.active || path == nullptr)
        return;
    std::string whole = path;
    while (whole.size() > 1 && whole.back() == '/')
        whole.pop_back();
    if (whole.empty())
        return;  // the call fails
    std::size_t slash = whole.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
    std::string last = slash == std::string::npos ? whole : whole.substr(slash + 1);

    char resolved[PATH_MAX];
    if (::realpath(parent.c_str(), resolved) == nullptr)
        return;  // no such directory: the call fails
    if (!inside_root(resolved))
        reached_outside(call, path);
    if (last == "." || last == "..") {
        if (::realpath(whole.c_str(), resolved) != nullptr && !inside_root(resolved))
            reached_outside(call, path);
        return;
    }
    if (link == last_link::not_followed)
        return;
    struct stat status;
    if (::lstat(whole.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
        return;
    if (::realpath(whole.c_str(), resolved) == nullptr) {
        // A dangling link: only a call that creates its target does harm.
        if (link == last_link::followed_and_created)
            reached_outside(call, path);
        return;
    }
    if (!inside_root(resolved))
        reached_outside(call, path);
}

}  // namespace

namespace {

int open_directory_up(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_D || type == FTW_DNR)
        ::chmod(path, 0700);
    return 0;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

}  // namespace

void open_up_tree(const char* root) { ::nftw(root, open_directory_up, 16, FTW_PHYS); }

void remove_tree(const char* root) {
    open_up_tree(root);
    ::nftw(root, remove_entry, 16, FTW_PHYS | FTW_DEPTH);
}

void finding(const char* what) {
    std::fprintf(stderr, "zorv fuzz: %s\n", what);
    std::abort();
}

void guard_directory(const char* root) {
    if (root == nullptr) {
        guard.active = false;
        return;
    }
    if (::realpath(root, guard.root) == nullptr)
        finding("cannot resolve the guarded directory");
    guard.active = true;
}

// Writing modes of fopen. With 'x' the file is made exclusively
// (O_CREAT | O_EXCL), which never follows a link at the end of the path:
// the call fails on one.
void check_stream_path(const char* path, const char* mode) {
    if (std::strpbrk(mode, "wa+") != nullptr)
        check_path("fopen", path,
                   std::strchr(mode, 'x') != nullptr ? last_link::not_followed : last_link::followed_and_created);
}

}  // namespace zorv_fuzz

using zorv_fuzz::check_path;
using zorv_fuzz::last_link;

extern "C" int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) {
        // O_CREAT with O_EXCL fails on a link at the end of the path, as
        // O_NOFOLLOW does.
        const bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
        last_link link = flags & O_NOFOLLOW || exclusive ? last_link::not_followed
                         : flags & O_CREAT               ? last_link::followed_and_created
                                                         : last_link::followed;
        check_path("open", path, link);
    }
    return __real_open(path, flags, mode);
}

namespace {

// Whether the path names the guarded directory itself (an absolute target,
// or a member's path that is the target's own). A call that makes an entry
// there, or unlinks it, fails on a directory that exists: it changes
// nothing, inside or out.
bool names_the_root(const char* path) {
    char resolved[PATH_MAX];
    return zorv_fuzz::guard.active && path != nullptr && ::realpath(path, resolved) != nullptr &&
           std::strcmp(resolved, zorv_fuzz::guard.root) == 0;
}

}  // namespace

extern "C" int __wrap_mkdir(const char* path, mode_t mode) {
    if (!names_the_root(path))
        check_path("mkdir", path, last_link::not_followed);
    return __real_mkdir(path, mode);
}

extern "C" int __wrap_symlink(const char* target, const char* path) {
    if (!names_the_root(path))
        check_path("symlink", path, last_link::not_followed);
    return __real_symlink(target, path);
}

extern "C" int __wrap_unlink(const char* path) {
    if (!names_the_root(path))
        check_path("unlink", path, last_link::not_followed);
    return __real_unlink(path);
}

extern "C" int __wrap_rmdir(const char* path) {
    check_path("rmdir", path, last_link::not_followed);
    return __real_rmdir(path);
}

extern "C" int __wrap_rename(const char* from, const char* to) {
    check_path("rename", from, last_link::not_followed);
    check_path("rename", to, last_link::not_followed);
    return __real_rename(from, to);
}

extern "C" int __wrap_chmod(const char* path, mode_t mode) {
    check_path("chmod", path, last_link::followed);
    return __real_chmod(path, mode);
}

extern "C" int __wrap_chown(const char* path, uid_t uid, gid_t gid) {
    check_path("chown", path, last_link::followed);
    return __real_chown(path, uid, gid);
}

extern "C" int __wrap_lchown(const char* path, uid_t uid, gid_t gid) {
    check_path("lchown", path, last_link::not_followed);
    return __real_lchown(path, uid, gid);
}

extern "C" int __wrap_utimensat(int directory, const char* path, const struct timespec times[2], int flags) {
    if (directory != AT_FDCWD && path != nullptr && path[0] != '/')
        zorv_fuzz::finding("utimensat relative to a directory descriptor is not checked");
    check_path("utimensat", path, flags & AT_SYMLINK_NOFOLLOW ? last_link::not_followed : last_link::followed);
    return __real_utimensat(directory, path, times, flags);
}
