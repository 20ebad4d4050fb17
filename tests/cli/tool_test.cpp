// The manual pages, the bash completion, installation and the Debian packages.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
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
const fs::path library_manual = source_dir / "doc/libzorv.3";
const fs::path completion = source_dir / "completion/zorv";
const fs::path debian_changelog = source_dir / "packaging/debian/changelog";

bool have(const std::string& program) { return shell("command -v " + program).status == 0; }

// The names of the sections of an ELF file, one per line.
std::string elf_sections(const fs::path& file) {
    return shell("readelf -SW " + shell_quote(file) + " | sed -n 's/^ *\\[ *[0-9]*\\] \\([^ ]*\\).*/\\1/p'").out;
}

// Building the Debian packages takes CPack, and dpkg-shlibdeps and file for
// the dependencies of the program and the library.
bool can_build_package() { return have("cpack") && have("dpkg-shlibdeps") && have("file"); }

// The packages made from the build's files, by name.
const std::array<std::string, 3> package_names = {"zorv", "libzorv1", "libzorv-dev"};

// Builds the Debian packages from the build's CPack configuration into dir;
// returns the paths of the .deb files in the order of package_names, or
// none after a failure.
std::vector<fs::path> build_packages(const fs::path& dir) {
    shell_result r = shell("cpack -G DEB --config " + shell_quote(fs::path(ZORV_BUILD_DIR) / "CPackConfig.cmake") +
                           " -B " + shell_quote(dir));
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<fs::path> debs;
    for (const std::string& name : package_names) {
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".deb" && e.path().filename().string().starts_with(name + "_"))
                debs.push_back(e.path());
    }
    if (debs.size() != package_names.size()) {
        ADD_FAILURE() << "not the three packages in " << dir << "\n" << r.out;
        return {};
    }
    return debs;
}

std::string quoted_paths(const std::vector<fs::path>& paths) {
    std::string words;
    for (const fs::path& p : paths)
        words += " " + shell_quote(p);
    return words;
}

// The files of a library directory under root (lib, or lib/<multiarch> as
// the build chose), found by the shared library's link.
fs::path library_dir(const fs::path& root) {
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename() == "libzorv.so.1")
            return e.path().parent_path();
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
    for (const fs::path& page : {manual, library_manual}) {
        shell_result r = shell("MANWIDTH=80 man --warnings=all -l " + shell_quote(page) + " >/dev/null");
        EXPECT_EQ(r.status, 0) << page;
        EXPECT_EQ(r.out, "") << page;
    }
}

// Every call, constant and macro of zorv.h is described in the library's
// manual page.
TEST_F(tool, library_manual_page_names_every_call_and_constant) {
    const std::string header = slurp(source_dir / "include/zorv.h"), page = slurp(library_manual);
    const std::regex name_pattern("\\b(zorv_[a-z0-9_]+|ZORV_[A-Z0-9_]+)\\b");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), name_pattern); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1]);
    for (const char* own : {"ZORV_H", "ZORV_API"})
        names.erase(own);
    EXPECT_GT(names.size(), 90u);
    for (const std::string& name : names)
        EXPECT_TRUE(std::regex_search(page, std::regex("\\b" + name + "\\b"))) << name;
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
                          "usr/local/share/bash-completion/completions/zorv", "usr/local/include/zorv.h",
                          "usr/local/share/man/man3/libzorv.3"})
        EXPECT_TRUE(fs::exists(root / f)) << f;
    const fs::path libraries = library_dir(root);
    ASSERT_FALSE(libraries.empty());
    for (const char* f : {"libzorv.so", "libzorv.so.1.2.0", "libzorv.a", "pkgconfig/zorv.pc",
                          "cmake/zorv/zorv-config.cmake", "cmake/zorv/zorv-config-version.cmake"})
        EXPECT_TRUE(fs::exists(libraries / f)) << f;
    // zorv.pc names the prefix of the installation.
    EXPECT_NE(slurp(libraries / "pkgconfig/zorv.pc").find("prefix=/usr/local\n"), std::string::npos);
    // A plain install keeps the symbols, for debugging and for the tools
    // that strip when they package.
    if (have("readelf")) {
        EXPECT_NE(elf_sections(root / "usr/local/bin/zorv").find(".symtab\n"), std::string::npos);
    }
    r = shell(shell_quote(root / "usr/local/bin/zorv") + " --version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Zorv for UNIX version ", 0), 0u) << r.out;
    // The installed files pass the test that distributions run on them
    // (whose program built against the library has the build's sanitizers).
    r = shell("CFLAGS='" ZORV_EXAMPLE_FLAGS "' make -s -C " + shell_quote(source_dir) +
              " installcheck PREFIX=/usr/local DESTDIR=" + shell_quote(root));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "PASS: version\nPASS: round_trip\nPASS: manual_page\nPASS: completion\n"
                     "PASS: library_files\nPASS: library_manual_page\nPASS: library_program\n");
    r = shell("make -s -C " + shell_quote(source_dir) + " uninstall PREFIX=/usr/local DESTDIR=" + shell_quote(root));
    EXPECT_EQ(r.status, 0) << r.out;
    // Directories are left; no file is.
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory())
            left.insert(e.path().string());
    EXPECT_EQ(left, std::set<std::string>{});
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

// lintian, Debian's package checker, finds no error and no warning in any
// of the packages.
TEST_F(tool, debian_package_passes_lintian) {
    if (!have("lintian") || !can_build_package())
        GTEST_SKIP() << "lintian, cpack, dpkg-shlibdeps or file not available";
    const std::vector<fs::path> debs = build_packages(path("package"));
    ASSERT_FALSE(debs.empty());
    shell_result r =
        shell("lintian --fail-on error,warning --info --pedantic --no-tag-display-limit" + quoted_paths(debs));
    EXPECT_EQ(r.status, 0) << r.out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
}

// The Debian packages install into a private dpkg root, work there, and are
// removed without a trace.
TEST_F(tool, debian_package_installs_and_removes_cleanly) {
    if (!have("dpkg") || !can_build_package())
        GTEST_SKIP() << "dpkg, cpack, dpkg-shlibdeps or file not available";
    const std::vector<fs::path> debs = build_packages(path("package"));
    ASSERT_FALSE(debs.empty());
    auto field = [](const fs::path& deb, const char* name) {
        return shell("dpkg-deb -f " + shell_quote(deb) + " " + name).out;
    };
    // The dependencies of the program and of the shared library are the
    // libraries each links, with the versions it needs; the development
    // files need the shared library of their version. The format is called
    // by its own name only.
    for (const fs::path& deb : {debs[0], debs[1]}) {
        std::string depends = field(deb, "Depends");
        for (const char* library : {"libc6 (>= ", "libstdc++6 (>= "})
            EXPECT_NE(depends.find(library), std::string::npos) << deb << ": " << depends;
    }
    EXPECT_EQ(field(debs[2], "Depends"), "libzorv1 (= 1.2.0)\n");
    for (std::size_t i = 0; i < debs.size(); ++i) {
        EXPECT_EQ(field(debs[i], "Package"), package_names[i] + "\n");
        std::string description = field(debs[i], "Description");
        EXPECT_NE(description.find("LZH archives"), std::string::npos) << description;
        EXPECT_EQ(description.find("LHA"), std::string::npos) << description;
    }
    // The shared library says which package provides it and since which
    // version each of its calls is there.
    EXPECT_EQ(shell("dpkg-deb --ctrl-tarfile " + shell_quote(debs[1]) + " | tar -xO ./shlibs").out,
              "libzorv 1 libzorv1 (>= 1.2.0)\n");
    EXPECT_EQ(shell("dpkg-deb --ctrl-tarfile " + shell_quote(debs[1]) + " | tar -xO ./symbols").out,
              "libzorv.so.1 libzorv1 #MINVER#\n* Build-Depends-Package: libzorv-dev\n (symver)ZORV_1 1.2.0\n");
    fs::path root = path("root");
    fs::create_directories(root / "var/lib/dpkg/info");
    fs::create_directories(root / "var/lib/dpkg/updates");
    std::ofstream(root / "var/lib/dpkg/status").close();
    std::string dpkg = "dpkg --root=" + shell_quote(root) + " --force-script-chrootless --force-not-root ";
    shell_result r = shell(dpkg + "--force-depends -i" + quoted_paths(debs));
    ASSERT_EQ(r.status, 0) << r.out;
    r = shell(shell_quote(root / "usr/bin/zorv") + " --version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Zorv for UNIX version 1.2.0 ", 0), 0u) << r.out;
    // The manual pages are compressed, as Debian's policy asks.
    struct {
        const char* name;
        fs::path page;
        fs::path source;
    } pages[] = {{"zorv", "usr/share/man/man1/zorv.1.gz", manual},
                 {"3 libzorv", "usr/share/man/man3/libzorv.3.gz", library_manual}};
    for (const auto& page : pages) {
        r = shell("MANPATH=" + shell_quote(root / "usr/share/man") + " man -w " + page.name);
        EXPECT_EQ(r.out, (root / page.page).string() + "\n");
        r = shell("zcat " + shell_quote(root / page.page));
        EXPECT_EQ(r.out, slurp(page.source)) << page.page;
    }
    for (const std::string& name : package_names) {
        r = shell("zcat " + shell_quote(root / "usr/share/doc" / name / "changelog.gz"));
        EXPECT_EQ(r.out, slurp(debian_changelog)) << name;
        EXPECT_EQ(slurp(root / "usr/share/doc" / name / "copyright"), slurp(source_dir / "packaging/debian/copyright"))
            << name;
    }
    EXPECT_TRUE(fs::exists(root / "usr/share/bash-completion/completions/zorv"));
    // The library's links and files, in the multiarch directory.
    const fs::path libraries = library_dir(root / "usr/lib");
    ASSERT_FALSE(libraries.empty());
    EXPECT_EQ(libraries.parent_path(), root / "usr/lib");
    EXPECT_EQ(fs::read_symlink(libraries / "libzorv.so.1"), "libzorv.so.1.2.0");
    EXPECT_EQ(fs::read_symlink(libraries / "libzorv.so"), "libzorv.so.1");
    for (const char* f : {"libzorv.a", "pkgconfig/zorv.pc", "cmake/zorv/zorv-config.cmake"})
        EXPECT_TRUE(fs::exists(libraries / f)) << f;
    EXPECT_TRUE(fs::exists(root / "usr/include/zorv.h"));
    if (have("readelf")) {
        for (const fs::path& binary : {root / "usr/bin/zorv", libraries / "libzorv.so.1.2.0"}) {
            std::string sections = elf_sections(binary);
            for (const char* gone : {".symtab\n", ".debug_info\n", ".comment\n"})
                EXPECT_EQ(sections.find(gone), std::string::npos) << binary << ": " << gone;
        }
        // The static library keeps its symbols and loses its debugging
        // information.
        std::string sections = elf_sections(libraries / "libzorv.a");
        EXPECT_NE(sections.find(".symtab\n"), std::string::npos);
        for (const char* gone : {".debug_info\n", ".comment\n"})
            EXPECT_EQ(sections.find(gone), std::string::npos) << "libzorv.a: " << gone;
    }
    r = shell(dpkg + "-r libzorv-dev libzorv1 zorv");
    EXPECT_EQ(r.status, 0) << r.out;
    // Every file and directory of the packages is gone, /usr itself too.
    EXPECT_FALSE(fs::exists(root / "usr"));
}

}  // namespace
}  // namespace zorv_test
