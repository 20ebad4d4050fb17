#include "base/file_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// The mask is read without being changed, and a private file is its
// owner's alone under any mask, closed on exec.
TEST(file_mode, the_umask_is_read_and_private_files_are_the_owners_alone) {
    const mode_t saved = ::umask(027);
    EXPECT_EQ(zorv::current_umask(), 027u);
    EXPECT_EQ(zorv::current_umask(), 027u);

    ::umask(0);
    const char* directory = std::getenv("TMPDIR");
    std::string name = std::string(directory != nullptr ? directory : "/tmp") + "/zorv-mode-XXXXXX";
    int fd = zorv::make_private_file(name.data());
    ASSERT_GE(fd, 0);
    struct stat status;
    ASSERT_EQ(::fstat(fd, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(zorv::current_umask(), 0u);
    ::close(fd);
    ::unlink(name.c_str());
    ::umask(saved);
}

}  // namespace
