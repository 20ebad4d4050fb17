// A base for unit tests that run inside a fresh directory of their own, so
// that names are relative and free of dots from the temporary directory's
// own path. Afterwards the working directory is restored and the scratch
// directory removed with everything in it, directories that a test left
// without permissions included.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

namespace zorv_test {

class scratch_directory_test : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/zorv-unit-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        scratch_ = name;
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(scratch_);
    }
    void TearDown() override {
        namespace fs = std::filesystem;
        fs::current_path(old_cwd_);
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(scratch_, ec); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(scratch_, ec);
    }

    // The absolute path of the scratch directory.
    const std::filesystem::path& scratch() const { return scratch_; }

private:
    std::filesystem::path scratch_;
    std::filesystem::path old_cwd_;
};

}  // namespace zorv_test
