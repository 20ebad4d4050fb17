// The manual page, the bash completion, installation and the Debian package.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "cli/harness.h"

namespace zorv_test {
namespace {

namespace fs = std::filesystem;

struct shell_result {
    std::string out;
    int status;
};

// Runs a shell command, capturing standard output (standard error joined in).
shell_result shell(const std::string& command) {
    shell_result r{"", -1};
    std::FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return r;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0)
        r.out.append(buffer.data(), n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string shell_quote(const fs::path& p) { return "'" + p.string() + "'"; }

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

const fs::path source_dir = ZORV_SOURCE_DIR;
const fs::path manual = source_dir / "doc/zorv.1";
const fs::path completion = source_dir / "completion/zorv";
const fs::path debian_changelog = source_dir / "packaging/debian/changelog";

bool have(const std::string& program) { return shell("command -v " + program).status == 0; }

// The names of the sections of an ELF file, one per line.
std::string elf_sections(const fs::path& file) {
    return shell("readelf -SW " + shell_quote(file) + " | sed -n 's/^ *\\[ *[0-9]*\\] \\([^ ]*\\).*/\\1/p'").out;
}

// Building the Debian package takes CPack, and dpkg-shlibdeps and file for
// the dependencies of the program.
bool can_build_package() { return have("cpack") && have("dpkg-shlibdeps") && have("file"); }

// Builds the Debian package from the build's CPack configuration into dir;
// returns the path of the .deb, or an empty path after a failure.
fs::path build_package(const fs::path& dir) {
    shell_result r = shell("cpack -G DEB --config " + shell_quote(fs::path(ZORV_BUILD_DIR) / "CPackConfig.cmake") +
                           " -B " + shell_quote(dir));
    EXPECT_EQ(r.status, 0) << r.out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".deb")
            return e.path();
    ADD_FAILURE() << "no package in " << dir << "\n" << r.out;
    return {};
}

class tool : public cli_test {
protected:
    // Runs the completion function for the given words (the last one is
    // completed) and returns the candidates, one per line.
    std::string complete(const std::string& words) {
        std::string program_dir = fs::path(zorv_binary()).parent_path().string();
        write_file(".complete.sh", ". " + shell_quote(completion) + "\nCOMP_WORDS=(" + words +
                                       ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_zorv\n"
                                       "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
        return shell("cd " + shell_quote(dir()) + " && PATH=" + shell_quote(program_dir) +
                     ":$PATH bash --norc --noprofile .complete.sh")
            .out;
    }
};

TEST_F(tool, manual_page_renders_without_warnings) {
    shell_result r = shell("MANWIDTH=80 man --warnings=all -l " + shell_quote(manual) + " >/dev/null");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

// Every option the program accepts is described in the manual page.
TEST_F(tool, manual_page_names_every_option) {
    std::string page = slurp(manual);
    // In the page's roff source a hyphen is written "\-".
    auto in_page = [&](std::string text) {
        std::string escaped;
        for (char c : text)
            escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        return page.find(escaped) != std::string::npos;
    };
    const std::array<const char*, 13> long_options = {
        "--help", "--version", "--system-kanji-code", "--archive-kanji-code",
        "--extract-broken-archive", "--convert-filename-case", "--traditional",
        "--ignore-mac-files", "--timestamp-archive", "--no-wait", "--debug", "--json", "--scan"};
    for (const char* option : long_options) {
        EXPECT_TRUE(in_page(option)) << option;
        // The program takes it (a usage error would exit with 2).
        std::string arg = std::string(option) +
                          (std::string(option).find("kanji") != std::string::npos ? "=utf8"
                           : std::string(option) == "--debug"                       ? "=nosort"
                                                                                    : "");
        run_result r = zorv({"l", arg, "missing.lzh"});
        EXPECT_NE(r.status, 2) << option << "\n" << r.err;
    }
    // Options of the writing commands only.
    for (const char* option : {"--threads", "--best"})
        EXPECT_TRUE(in_page(option)) << option;
    EXPECT_NE(zorv({"a", "--best", "new.lzh", "missing"}).status, 2);
    for (const char* letter : {"q", "v", "n", "f", "t", "o", "d", "i", "z", "g", "0", "1", "2", "e", "w", "x"})
        EXPECT_TRUE(page.find(std::string(".B ") + letter) != std::string::npos ||
                    page.find(std::string(".BR ") + letter) != std::string::npos ||
                    page.find(std::string(".BI ") + letter) != std::string::npos)
            << "option " << letter;
    for (const char* letter : {"a", "x", "e", "l", "v", "u", "d", "m", "c", "p", "t"})
        EXPECT_TRUE(page.find(std::string(".B ") + letter + "\n") != std::string::npos ||
                    page.find(std::string(".BR ") + letter + " ") != std::string::npos)
            << "command " << letter;
    for (const char* item : {"nosort", "norecursion", "dumplzss"})
        EXPECT_TRUE(in_page(item)) << item;
}

TEST_F(tool, completion_of_commands_options_and_values) {
    struct {
        std::string words;
        std::string expected;
    } cases[] = {
        {"zorv ''", "a\nx\ne\nl\nv\nu\nd\nm\nc\np\nt\n"},
        {"zorv -", "-a\n-x\n-e\n-l\n-v\n-u\n-d\n-m\n-c\n-p\n-t\n"},
        {"zorv --v", "--version\n"},
        {"zorv x arc.lzh --ti", "--timestamp-archive\n"},
        {"zorv x arc.lzh --system-kanji-code=u", "--system-kanji-code=utf8\n"},
        {"zorv a arc.lzh --debug=no", "--debug=nosort\n--debug=norecursion\n"},
        {"zorv a arc.lzh --be", "--best\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(complete(c.words), c.expected) << c.words;
    std::string options = complete("zorv x -");
    for (const char* o : {"-q\n", "-v\n", "-w\n", "-x\n"})
        EXPECT_NE(options.find(o), std::string::npos) << o;
}

TEST_F(tool, completion_of_archives_and_member_names) {
    REQUIRE_FIXTURES();
    write_file("other.txt", "x");
    fs::copy_file(fixture_dir() / "dirs-level2.lzh", path("dirs.lzh"));
    fs::copy_file(fixture_dir() / "dirs-level2.lzh", path("dirs.lha"));
    fs::create_directory(path("sub"));
    EXPECT_EQ(complete("zorv x ''"), "dirs.lzh\nsub/\n");
    // An archive of a name that is not offered is read all the same.
    for (const char* archive : {"dirs.lzh", "dirs.lha"}) {
        std::string members = complete(std::string("zorv x ") + archive + " subdir/s");
        EXPECT_EQ(members, "subdir/subdir2/\nsubdir/subdir2/HELLO.TXT\n") << archive;
    }
    // Adding completes files of the file system instead.
    EXPECT_EQ(complete("zorv a dirs.lzh oth"), "other.txt\n");
}

// The format's own suffixes and those of self-extracting programs, and no
// other.
TEST_F(tool, completion_offers_archives_by_their_suffixes_in_any_case_and_nothing_more) {
    for (const char* f : {"a.lzh", "b.LZH", "c.lzs", "d.Pma", "e.exe", "f.COM", "g.x", "h.run", "i.tos", "notes.txt",
                          "j.lzhx", "k.tar", "l.xz", "m.lha", "n.LHA"})
        write_file(f, "");
    fs::create_directory(path("sub"));
    std::string offered = complete("zorv x ''");
    std::istringstream lines(offered);
    std::set<std::string> names;
    for (std::string line; std::getline(lines, line);)
        names.insert(line);
    EXPECT_EQ(names, (std::set<std::string>{"a.lzh", "b.LZH", "c.lzs", "d.Pma", "e.exe", "f.COM", "g.x", "h.run",
                                            "i.tos", "sub/"}))
        << offered;
    EXPECT_EQ(complete("zorv l -v b"), "b.LZH\n");
    // The shell's own setting is left as it was.
    write_file(".nocase.sh", ". " + shell_quote(completion) + "\nCOMP_WORDS=(zorv x '')\nCOMP_CWORD=2\n_zorv\n"
                             "shopt -q nocaseglob && echo changed\n");
    EXPECT_EQ(shell("cd " + shell_quote(dir()) + " && bash --norc --noprofile .nocase.sh").out, "");
}

TEST_F(tool, install_and_uninstall_lay_out_the_files) {
    fs::path root = path("root");
    shell_result r = shell("DESTDIR=" + shell_quote(root) + " cmake --install " + shell_quote(ZORV_BUILD_DIR) +
                           " --prefix /usr/local");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* f : {"usr/local/bin/zorv", "usr/local/share/man/man1/zorv.1",
                          "usr/local/share/bash-completion/completions/zorv"})
        EXPECT_TRUE(fs::exists(root / f)) << f;
    // A plain install keeps the symbols, for debugging and for the tools
    // that strip when they package.
    if (have("readelf")) {
        EXPECT_NE(elf_sections(root / "usr/local/bin/zorv").find(".symtab\n"), std::string::npos);
    }
    r = shell(shell_quote(root / "usr/local/bin/zorv") + " --version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Zorv for UNIX version ", 0), 0u) << r.out;
    // The installed files pass the test that distributions run on them.
    r = shell("make -s -C " + shell_quote(source_dir) + " installcheck PREFIX=/usr/local DESTDIR=" + shell_quote(root));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "PASS: version\nPASS: round_trip\nPASS: manual_page\nPASS: completion\n");
    r = shell("make -s -C " + shell_quote(source_dir) + " uninstall PREFIX=/usr/local DESTDIR=" + shell_quote(root));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(root / "usr/local/bin/zorv"));
}

TEST_F(tool, install_strip_installs_a_stripped_program) {
    if (!have("readelf"))
        GTEST_SKIP() << "readelf not available";
    fs::path root = path("root");
    shell_result r = shell("make -s -C " + shell_quote(source_dir) + " install-strip JOBS=1 BUILD_DIR=" +
                           shell_quote(ZORV_BUILD_DIR) + " PREFIX=/usr/local DESTDIR=" + shell_quote(root));
    ASSERT_EQ(r.status, 0) << r.out;
    fs::path program = root / "usr/local/bin/zorv";
    std::string sections = elf_sections(program);
    EXPECT_NE(sections.find(".text\n"), std::string::npos) << sections;
    for (const char* gone : {".symtab\n", ".debug_info\n", ".comment\n"})
        EXPECT_EQ(sections.find(gone), std::string::npos) << gone;
    r = shell(shell_quote(program) + " --version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Zorv for UNIX version ", 0), 0u) << r.out;
    EXPECT_TRUE(fs::exists(root / "usr/local/share/man/man1/zorv.1"));
}

// The version is one fact: the program, the manual page and the Debian
// changelog give the same.
TEST_F(tool, manual_page_and_changelog_carry_the_program_version) {
    run_result r = zorv({"--version"});
    const std::string prefix = "Zorv for UNIX version ";
    ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
    std::string version = r.out.substr(prefix.size(), r.out.find(' ', prefix.size()) - prefix.size());
    std::string page = slurp(manual);
    std::size_t title = page.find("\n.TH ZORV 1 ");
    ASSERT_NE(title, std::string::npos);
    std::string title_line = page.substr(title + 1, page.find('\n', title + 1) - title - 1);
    EXPECT_NE(title_line.find(" \"Zorv " + version + "\" "), std::string::npos) << title_line;
    EXPECT_EQ(slurp(debian_changelog).rfind("zorv (" + version + ") ", 0), 0u) << version;
}

// The license at the root of the tree is the one of the package's copyright
// file, whose paragraph holds the same lines indented by a blank ("." for an
// empty one), under the same copyright.
TEST_F(tool, license_file_and_package_copyright_carry_one_text) {
    std::string copyright = slurp(source_dir / "packaging/debian/copyright");
    const std::string holder_field = "\nCopyright: ", heading = "\nLicense: Expat\n";
    std::size_t holder = copyright.find(holder_field), paragraph = copyright.rfind(heading);
    ASSERT_NE(holder, std::string::npos);
    ASSERT_NE(paragraph, std::string::npos);
    holder += holder_field.size();
    std::string expected = "Copyright " + copyright.substr(holder, copyright.find('\n', holder) - holder) + "\n\n";
    std::istringstream lines(copyright.substr(paragraph + heading.size()));
    for (std::string line; std::getline(lines, line);)
        expected += (line == " ." ? "" : line.substr(1)) + "\n";
    EXPECT_EQ(slurp(source_dir / "LICENSE"), expected);
}

// lintian, Debian's package checker, finds no error and no warning.
TEST_F(tool, debian_package_passes_lintian) {
    if (!have("lintian") || !can_build_package())
        GTEST_SKIP() << "lintian, cpack, dpkg-shlibdeps or file not available";
    fs::path deb = build_package(path("package"));
    ASSERT_FALSE(deb.empty());
    shell_result r = shell("lintian --fail-on error,warning --info --pedantic --no-tag-display-limit " +
                           shell_quote(deb));
    EXPECT_EQ(r.status, 0) << r.out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
}

// The Debian package installs into a private dpkg root, works there, and is
// removed without a trace.
TEST_F(tool, debian_package_installs_and_removes_cleanly) {
    if (!have("dpkg") || !can_build_package())
        GTEST_SKIP() << "dpkg, cpack, dpkg-shlibdeps or file not available";
    fs::path deb = build_package(path("package"));
    ASSERT_FALSE(deb.empty());
    // The dependencies are the program's libraries, with the versions it
    // needs; the format is called by its own name only.
    std::string depends = shell("dpkg-deb -f " + shell_quote(deb) + " Depends").out;
    for (const char* library : {"libc6 (>= ", "libstdc++6 (>= "})
        EXPECT_NE(depends.find(library), std::string::npos) << depends;
    std::string description = shell("dpkg-deb -f " + shell_quote(deb) + " Description").out;
    EXPECT_NE(description.find("LZH archives"), std::string::npos) << description;
    EXPECT_EQ(description.find("LHA"), std::string::npos) << description;
    fs::path root = path("root");
    fs::create_directories(root / "var/lib/dpkg/info");
    fs::create_directories(root / "var/lib/dpkg/updates");
    std::ofstream(root / "var/lib/dpkg/status").close();
    std::string dpkg = "dpkg --root=" + shell_quote(root) + " --force-script-chrootless --force-not-root ";
    shell_result r = shell(dpkg + "--force-depends -i " + shell_quote(deb));
    ASSERT_EQ(r.status, 0) << r.out;
    r = shell(shell_quote(root / "usr/bin/zorv") + " --version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Zorv for UNIX version 1.2.0 ", 0), 0u) << r.out;
    // The manual page is compressed, as Debian's policy asks.
    r = shell("MANPATH=" + shell_quote(root / "usr/share/man") + " man -w zorv");
    EXPECT_EQ(r.out, (root / "usr/share/man/man1/zorv.1.gz").string() + "\n");
    r = shell("zcat " + shell_quote(root / "usr/share/man/man1/zorv.1.gz"));
    EXPECT_EQ(r.out, slurp(manual));
    r = shell("zcat " + shell_quote(root / "usr/share/doc/zorv/changelog.gz"));
    EXPECT_EQ(r.out, slurp(debian_changelog));
    EXPECT_EQ(slurp(root / "usr/share/doc/zorv/copyright"), slurp(source_dir / "packaging/debian/copyright"));
    EXPECT_TRUE(fs::exists(root / "usr/share/bash-completion/completions/zorv"));
    if (have("readelf")) {
        std::string sections = elf_sections(root / "usr/bin/zorv");
        for (const char* gone : {".symtab\n", ".debug_info\n", ".comment\n"})
            EXPECT_EQ(sections.find(gone), std::string::npos) << gone;
    }
    r = shell(dpkg + "-r zorv");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(root / "usr/bin/zorv"));
    EXPECT_FALSE(fs::exists(root / "usr/share/man/man1/zorv.1.gz"));
    EXPECT_FALSE(fs::exists(root / "usr/share/doc/zorv"));
}

}  // namespace
}  // namespace zorv_test
