#include "base/processors.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace zorv {

namespace {

// The first bytes of a small file (a line or two of /proc or /sys), or an
// empty text when it cannot be read.
std::string read_small_file(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0 || text.size() > 65536)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// A decimal number of the text, which may end in blanks; -1 for anything else.
std::int64_t decimal_of(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    if (text.empty() || text.size() > 18)
        return -1;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

int threads_of_quota(std::int64_t quota, std::int64_t period) {
    if (quota <= 0 || period <= 0)
        return 0;
    std::int64_t threads = quota / period + (quota % period != 0 ? 1 : 0);
    return static_cast<int>(std::min<std::int64_t>(threads, most_threads));
}

// The least thread count of the quotas on the way from the group at
// `group` (a path below `root`) up to `root`; 0 when none has a quota.
template <class Reader>
int least_quota_upward(const std::string& root, std::string group, Reader quota_of) {
    int least = 0;
    for (;;) {
        int threads = quota_of(root + group);
        if (threads > 0 && (least == 0 || threads < least))
            least = threads;
        if (group.empty() || group == "/")
            return least;
        std::size_t slash = group.find_last_of('/');
        group.resize(slash == std::string::npos ? 0 : slash);
    }
}

// The CPU quota of the process's control groups, as threads; 0 when none.
int cgroup_thread_quota() {
    if (!ZORV_HAVE_CGROUPS)
        return 0;  // control groups are Linux's
    std::string groups = read_small_file("/proc/self/cgroup");
    int least = 0;
    auto take = [&least](int threads) {
        if (threads > 0 && (least == 0 || threads < least))
            least = threads;
    };
    std::size_t at = 0;
    while (at < groups.size()) {
        std::size_t end = groups.find('\n', at);
        if (end == std::string::npos)
            end = groups.size();
        std::string_view line(groups.data() + at, end - at);
        at = end + 1;
        // "ID:CONTROLLERS:PATH"
        std::size_t first = line.find(':');
        std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        std::string path(line.substr(second + 1));
        if (!path.empty() && path.back() == '/')
            path.pop_back();
        if (controllers.empty()) {
            take(least_quota_upward("/sys/fs/cgroup", path, [](const std::string& directory) {
                return threads_of_cpu_max(read_small_file(directory + "/cpu.max"));
            }));
            continue;
        }
        // Version 1: the hierarchy that holds the cpu controller, mounted
        // under its controllers' names.
        bool has_cpu = false;
        for (std::size_t from = 0; from <= controllers.size();) {
            std::size_t comma = controllers.find(',', from);
            if (comma == std::string_view::npos)
                comma = controllers.size();
            has_cpu = has_cpu || controllers.substr(from, comma - from) == "cpu";
            from = comma + 1;
        }
        if (!has_cpu)
            continue;
        for (const std::string& root : {"/sys/fs/cgroup/" + std::string(controllers), std::string("/sys/fs/cgroup/cpu")}) {
            take(least_quota_upward(root, path, [](const std::string& directory) {
                return threads_of_cfs_quota(read_small_file(directory + "/cpu.cfs_quota_us"),
                                            read_small_file(directory + "/cpu.cfs_period_us"));
            }));
        }
    }
    return least;
}

}  // namespace

int threads_of_cpu_max(std::string_view cpu_max) {
    std::size_t blank = cpu_max.find(' ');
    if (blank == std::string_view::npos)
        return 0;
    return threads_of_quota(decimal_of(cpu_max.substr(0, blank)), decimal_of(cpu_max.substr(blank + 1)));
}

int threads_of_cfs_quota(std::string_view quota, std::string_view period) {
    return threads_of_quota(decimal_of(quota), decimal_of(period));
}

int default_thread_count() {
    int threads = default_thread_ceiling;
#if ZORV_HAVE_SCHED_GETAFFINITY
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        threads = std::min(threads, CPU_COUNT(&allowed));
#else
    // Without the process's own set, the processors on line.
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0)
        threads = static_cast<int>(std::min<long>(threads, online));
#endif
    int quota = cgroup_thread_quota();
    if (quota > 0)
        threads = std::min(threads, quota);
    return std::max(threads, 1);
}

void name_this_thread([[maybe_unused]] const char* name) {
#if ZORV_HAVE_PTHREAD_SETNAME_NP
    ::pthread_setname_np(::pthread_self(), name);
#endif
}

int parse_thread_count(const char* text) {
    std::int64_t value = decimal_of(text);
    if (value < 1 || value > most_threads || std::string_view(text).find_first_of(" \n") != std::string_view::npos)
        return 0;
    return static_cast<int>(value);
}

}  // namespace zorv
