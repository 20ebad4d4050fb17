// Adding files on a run of the caller's own: the caller's list of names
// stays as given, and a run that ends early leaves the archive as it was,
// no temporary archive and no lock.
#include "archive/add.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/lzh_builder.h"
#include "format/header.h"
#include "support/scratch_directory.h"
#include "support/test_run.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
namespace lzh = zorv_test::lzh;

class add_test : public zorv_test::scratch_directory_test {
protected:
    // A run of a on arc.lzh with the names, on one thread, its temporary
    // archive in the scratch directory.
    void set_up(zorv_test::test_run& t, std::vector<char*>& names) {
        here_ = scratch().string();
        t.settings.command = command_add;
        t.settings.archive_name = archive_name_.data();
        t.settings.file_names = names.data();
        t.settings.file_count = static_cast<int>(names.size());
        t.settings.extract_directory = here_.data();
        t.settings.compress_method = 5;
        t.settings.write_header_level = 2;
        t.settings.threads = 1;
    }

    static std::string contents(const char* name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The names of the archive's members, in their order.
    static std::vector<std::string> member_names(const char* name) {
        zorv_test::test_run t;
        name_converter names(name_encodings{}, t.reports);
        header_reader reader(header_reading{}, names);
        std::vector<std::string> found;
        std::FILE* stream = std::fopen(name, "rb");
        if (stream == nullptr)
            return found;
        member_header header;
        while (read_member_header(reader, stream, &header) == 1 && ::fseeko(stream, header.packed_size, SEEK_CUR) == 0)
            found.push_back(header.name);
        std::fclose(stream);
        return found;
    }

    static std::vector<std::string> entries() {
        std::vector<std::string> left;
        for (const fs::directory_entry& entry : fs::directory_iterator("."))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        return left;
    }

private:
    std::string archive_name_ = "arc.lzh";
    std::string here_;
};

TEST_F(add_test, the_names_are_ordered_on_a_list_of_the_runs_own) {
    std::ofstream("b") << "second";
    std::ofstream("a") << "first";
    std::string b = "b", a = "a";
    std::vector<char*> names = {b.data(), a.data()};
    zorv_test::test_run t;
    set_up(t, names);
    archive_locator archive(t.run);
    add_files(t.run, archive);

    EXPECT_EQ(t.reports.lines, std::vector<std::string>{});
    // The members in the order of their names; the caller's list as given.
    EXPECT_EQ(member_names("arc.lzh"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names, (std::vector<char*>{b.data(), a.data()}));
    EXPECT_EQ(t.settings.file_names, names.data());
    EXPECT_EQ(t.settings.file_count, 2);
    EXPECT_EQ(entries(), (std::vector<std::string>{"a", "arc.lzh", "b"}));
}

TEST_F(add_test, a_damaged_archive_ends_the_run_and_is_left_as_it_was) {
    // Two members, then bytes that are no header.
    std::string bytes = lzh::archive({lzh::file("a", "first"), lzh::file("b", "second")});
    bytes.back() = 0x30;
    bytes += std::string(0x30, 'z');
    std::ofstream("arc.lzh", std::ios::binary) << bytes;
    std::ofstream("c") << "third";

    std::string c = "c";
    std::vector<char*> names = {c.data()};
    zorv_test::test_run t;
    set_up(t, names);
    archive_locator archive(t.run);
    try {
        add_files(t.run, archive);
        ADD_FAILURE() << "the run went on";
    } catch (const run_ended& end) {
        EXPECT_EQ(end.status, 1);
    }
    ASSERT_FALSE(t.reports.lines.empty());
    EXPECT_EQ(t.reports.lines.back(), "error: the archive \"arc.lzh\" is damaged; it is left as it was");
    EXPECT_EQ(contents("arc.lzh"), bytes);
    EXPECT_EQ(entries(), (std::vector<std::string>{"arc.lzh", "c"}));
    EXPECT_EQ(t.settings.file_names, names.data());

    // The lock went with the run.
    zorv_test::expect_unlocked("arc.lzh");
}

}  // namespace
}  // namespace zorv
