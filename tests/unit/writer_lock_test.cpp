// The writer's lock belongs to the rewrite that took it: another writer is
// kept out while it lives, and gets the lock once it is gone.
#include "archive/writer_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"
#include "support/test_run.h"

namespace zorv {
namespace {

using zorv_test::test_run;

class writer_lock_test : public zorv_test::scratch_directory_test {};

// Takes the lock of name as a rewrite does: that of the file when one is
// there, else the claim of the name.
bool take(writer_lock& lock, const char* name) {
    int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    bool taken = lock.lock_archive(name, fd);
    if (fd >= 0)
        ::close(fd);
    return taken;
}

TEST_F(writer_lock_test, a_lock_is_held_until_its_owner_goes) {
    std::ofstream("arc.lzh") << "x";
    for (const char* name : {"arc.lzh", "new.lzh"}) {
        SCOPED_TRACE(name);
        test_run holder, other;
        other.settings.no_wait = 1;
        {
            writer_lock first(holder.run);
            ASSERT_TRUE(take(first, name));
            writer_lock second(other.run);
            try {
                take(second, name);
                ADD_FAILURE() << "a second writer got the lock";
            } catch (const run_ended& end) {
                EXPECT_EQ(end.status, 1);
            }
            EXPECT_EQ(other.reports.lines, std::vector<std::string>{"error: another run is writing \"" +
                                                                    std::string(name) +
                                                                    "\"; not waiting (--no-wait)"});
        }
        other.reports.lines.clear();
        writer_lock third(other.run);
        EXPECT_TRUE(take(third, name));
        EXPECT_EQ(other.reports.lines, std::vector<std::string>{});
        EXPECT_EQ(holder.reports.lines, std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace zorv
