// Helpers shared by the tests of the x, e, p and t commands.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "cli/harness.h"
#include "cli/lzh_builder.h"

namespace zorv_test {

class extract_test : public cli_test {
protected:
    static run_options in_directory(const std::filesystem::path& cwd) {
        run_options o;
        o.cwd = cwd;
        return o;
    }
    static run_options with_input(const std::string& input, bool terminal = false) {
        run_options o;
        o.input = input;
        o.terminal = terminal;
        return o;
    }
    static run_options on_terminal(const std::string& answers) { return with_input(answers, true); }
    // An unprivileged user for the runs that must not be root, when the
    // tests run as root.
    static bool unprivileged_user(uid_t* uid, gid_t* gid) {
        const passwd* user = ::getpwnam("nobody");
        if (::getuid() != 0 || !user || user->pw_uid == 0)
            return false;
        *uid = user->pw_uid;
        *gid = user->pw_gid;
        return true;
    }

    // Lets another user work in the test directory.
    void open_up() const { std::filesystem::permissions(dir(), std::filesystem::perms::all); }

    static run_options as_user(uid_t uid, gid_t gid) {
        run_options o;
        o.uid = static_cast<int>(uid);
        o.gid = static_cast<int>(gid);
        return o;
    }

    // Writes an archive of the given members as arc.lzh.
    void write_archive(const std::vector<lzh::member>& members, const std::string& name = "arc.lzh") {
        write_file(name, lzh::archive(members));
    }

    // Every entry below the test directory (links not followed), as
    // relative paths; directories end in '/'.
    std::set<std::string> tree() const {
        std::set<std::string> names;
        namespace fs = std::filesystem;
        for (auto it = fs::recursive_directory_iterator(dir()); it != fs::recursive_directory_iterator(); ++it) {
            std::string name = fs::relative(it->path(), dir()).string();
            if (it->is_directory() && !it->is_symlink())
                name += "/";
            names.insert(name);
        }
        return names;
    }

    struct stat lstat_of(const std::string& relative) const {
        struct stat status {};
        EXPECT_EQ(::lstat(path(relative).c_str(), &status), 0) << relative;
        return status;
    }

    bool is_symlink(const std::string& relative) const {
        struct stat status {};
        return ::lstat(path(relative).c_str(), &status) == 0 && S_ISLNK(status.st_mode);
    }

    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    static int count(const std::string& text, const std::string& part) {
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
            ++n;
        return n;
    }
};

}  // namespace zorv_test
