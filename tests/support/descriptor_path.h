// For the libraries that the command-line tests preload into zorv: the file
// open on a descriptor of the process, as the system names it.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace zorv_test {

// The path of the file open on descriptor fd ("... (deleted)" for a file
// without a name), or "".
inline std::string descriptor_path(int fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = ::readlink(link, target, sizeof target);
    if (length <= 0)
        return "";
    return std::string(target, static_cast<std::size_t>(length));
}

}  // namespace zorv_test
