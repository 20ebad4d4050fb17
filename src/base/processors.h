// How many threads a run codes members with when --threads does not say:
// the processors the process may run on, the CPU quota of its control
// group, and a ceiling, whichever is least; and the names of those threads.
#pragma once

#include <string_view>

namespace zorv {

// The most threads a run uses by default, whatever the machine.
constexpr int default_thread_ceiling = 16;
// The most that --threads accepts.
constexpr int most_threads = 256;

// The default number of threads (at least 1). Looked up each time it is
// called: only the commands that code members call it, once.
int default_thread_count();

// The threads that a quota allows: the CPU time of a period over the
// period, rounded up, at least 1; 0 when there is no quota. The texts are
// those of the control group files: "QUOTA PERIOD" or "max PERIOD" (version
// 2, cpu.max), or the quota and the period apart ("-1" for none; version 1,
// cpu.cfs_quota_us and cpu.cfs_period_us).
int threads_of_cpu_max(std::string_view cpu_max);
int threads_of_cfs_quota(std::string_view quota, std::string_view period);

// The thread count that --threads=TEXT gives: a decimal number from 1 to
// most_threads, or 0 when the text is anything else.
int parse_thread_count(const char* text);

// Names the calling thread as the system's tools show it (at most 15
// bytes), where the system has names for threads.
void name_this_thread(const char* name);

}  // namespace zorv
