// A run of a test's own, set up as a library caller sets one up: settings
// of its own, its reports kept in order, and its end a throw of run_ended
// once its registry has removed what the run left unfinished.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "archive/cleanup.h"
#include "archive/run.h"
#include "archive/writer_lock.h"
#include "base/report.h"

namespace zorv_test {

class kept_reports final : public zorv::reporter {
public:
    explicit kept_reports(zorv::cleanup_registry& cleanup) : cleanup_(cleanup) {}

    // Each report as "KIND: TEXT".
    std::vector<std::string> lines;

private:
    void deliver(zorv::report_kind kind, std::string_view text, int error_number) override {
        static constexpr const char* kinds[] = {"message", "warning", "failing warning", "error", "fatal"};
        std::string line = std::string(kinds[static_cast<int>(kind)]) + ": " + std::string(text);
        if (error_number != 0)
            line += " (" + std::to_string(error_number) + ")";
        lines.push_back(line);
    }
    void ended(int) override { cleanup_.remove_unfinished(false, this, nullptr, nullptr); }

    zorv::cleanup_registry& cleanup_;
};

class quiet_host final : public zorv::run_host {};

struct test_run {
    zorv::run_settings settings{};
    zorv::cleanup_registry cleanup;
    kept_reports reports{cleanup};
    quiet_host host;
    zorv::run_context run{settings, reports, cleanup, host, nullptr};
};

// Checks that no writer holds the archive's lock: a run of its own takes
// it at once.
inline void expect_unlocked(const char* archive) {
    test_run next;
    next.settings.no_wait = 1;
    zorv::writer_lock lock(next.run);
    int fd = ::open(archive, O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(lock.lock_archive(archive, fd)) << archive;
    ::close(fd);
    EXPECT_EQ(next.reports.lines, std::vector<std::string>{});
}

}  // namespace zorv_test
