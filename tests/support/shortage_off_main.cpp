// A library that the command-line tests preload into zorv to make a call
// fail as it fails for want of memory or descriptors, on the threads of a
// run beside the main one (the workers, the thread that reads headers
// ahead), without depending on timing: a run on one thread, and the main
// thread of any run, never meet the failure.
//
// ZORV_SHORTAGE  "CALL ERROR [NAME]": every call of CALL (dup, fdopen or
//                iconv_open) made on a thread other than the main one, on
//                the file whose path ends in NAME when one is given, fails
//                with ERROR (ENOMEM, EMFILE or ENFILE)
#include <dlfcn.h>
#include <iconv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "descriptor_path.h"

namespace {

struct shortage {
    std::string call;
    int error = 0;
    std::string name;
};

// The shortage asked for, read once; an empty call when none is.
const shortage& asked() {
    static const shortage parsed = [] {
        shortage s;
        const char* text = std::getenv("ZORV_SHORTAGE");
        char call[32] = "", error[16] = "", name[1024] = "";
        if (text == nullptr || std::sscanf(text, "%31s %15s %1023s", call, error, name) < 2)
            return s;
        s.call = call;
        s.error = std::strcmp(error, "ENOMEM") == 0   ? ENOMEM
                  : std::strcmp(error, "EMFILE") == 0 ? EMFILE
                  : std::strcmp(error, "ENFILE") == 0 ? ENFILE
                                                      : 0;
        s.name = name;
        return s;
    }();
    return parsed;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Whether this call of `call`, on descriptor fd (or -1 for none), is to
// fail: errno is then set.
bool falls_short(const char* call, int fd) {
    const shortage& s = asked();
    if (s.error == 0 || s.call != call || ::syscall(SYS_gettid) == ::getpid())
        return false;
    if (!s.name.empty() && (fd < 0 || !ends_with(zorv_test::descriptor_path(fd), s.name)))
        return false;
    errno = s.error;
    return true;
}

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int dup(int fd) {
    static auto real = next<int (*)(int)>("dup");
    return falls_short("dup", fd) ? -1 : real(fd);
}

extern "C" FILE* fdopen(int fd, const char* mode) {
    static auto real = next<FILE* (*)(int, const char*)>("fdopen");
    return falls_short("fdopen", fd) ? nullptr : real(fd, mode);
}

extern "C" iconv_t iconv_open(const char* to, const char* from) {
    static auto real = next<iconv_t (*)(const char*, const char*)>("iconv_open");
    return falls_short("iconv_open", -1) ? reinterpret_cast<iconv_t>(-1) : real(to, from);
}
