/*
 * Creates owner-only files and finds the umask by parsing /proc/self/status, falling back to
 * umask(), which can tell the mask only by replacing it.
 */
#include "base/file_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace zorv {

int make_private_file(char* name_template) { return ::mkostemp(name_template, O_CLOEXEC); }

mode_t current_umask() {
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[4096];
        ssize_t length = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (length > 0) {
            text[length] = '\0';
            if (const char* line = std::strstr(text, "\nUmask:")) {
                char* end = nullptr;
                // The 7 skips the newline and "Umask:"; strtoul passes over the blank and reads
                // octal, so "0022" gives 18.
                unsigned long mask = std::strtoul(line + 7, &end, 8);
                if (end != line + 7 && mask <= 0777)
                    return static_cast<mode_t>(mask);
            }
        }
    }
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace zorv
