// Text file utilities of the shared library: the line reader, token lines,
// trimming and the distribution detection from release files.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hostutil/host_utilities.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// A private directory for one test, removed afterwards, with files written
// into it by relative path.
class TextDir : public testutil::TempDir {
public:
    TextDir() : testutil::TempDir("qelvex_lib_text_") {}
    // Missing parent directories are made first and the bytes go out in binary mode, so embedded
    // NULs and missing final line ends reach the file exactly as given; the full path is returned
    // for the calls under test.
    std::string write(const std::string& rel, const std::string& content) const {
        fs::path p = path() / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
};

// trim_chars strips characters in the set from both ends only; a set covering every character of
// the text empties it, as the last case shows.
TEST(TrimChars, Table) {
    struct Case {
        std::string text, set, want;
    } cases[] = {
        {" \t name \n", " \t\n", "name"},
        {" \t \n\t", " \t\n", ""},              // only trim characters
        {"  x  ", "", "  x  "},                 // empty set changes nothing
        {"\n \tna me\t \n", " \t\n", "na me"},  // set order does not matter; inner blanks stay
        {"xxaxbxx", "x", "axb"},
        {"", " ", ""},
        {"abc", "cab", ""},
    };
    for (const Case& c : cases) {
        std::string s = c.text;
        trim_chars(s, c.set);
        EXPECT_EQ(s, c.want) << "[" << c.text << "] / [" << c.set << "]";
    }
}

TEST(ReadTokens, CollectsLinesBeginningWithTheToken) {
    TextDir dir;
    std::string file = dir.write("conf",
                                 "alias eth0 x\n"
                                 "  alias eth0 x\n"
                                 "# alias eth1\n"
                                 "\talias eth2\n"
                                 "options alias\n"       // token not at the start
                                 "x # alias y\n"         // '#' before the token
                                 "alias eth3 # note\n"   // '#' after the token
                                 "aliasing on\n"         // begins with the token
                                 "alias last");          // no line end
    std::vector<std::string> lines;
    int32_t count = -1;
    // Five lines match, so result and count are both 5: leading spaces before the token are
    // allowed but a leading tab is not, a '#' anywhere before the token excludes the line, and a
    // longer word beginning with the token still counts. A third argument of 1 drops each line
    // end.
    EXPECT_EQ(read_tokens(file, "alias", 1, lines, count), 5);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(lines, (std::vector<std::string>{"alias eth0 x", "  alias eth0 x", "alias eth3 # note", "aliasing on",
                                               "alias last"}));

    // With 0 each line end is kept, and the last line, having none in the file, stays without one.
    // The vector is refilled rather than appended to, since the last line is still at index 4.
    EXPECT_EQ(read_tokens(file, "alias", 0, lines, count), 5);
    EXPECT_EQ(lines[0], "alias eth0 x\n");
    EXPECT_EQ(lines[1], "  alias eth0 x\n");
    EXPECT_EQ(lines[4], "alias last");

    free_read_tokens(lines, count);
    EXPECT_TRUE(lines.empty());
}

TEST(ReadTokens, MissingFileAndNoMatch) {
    TextDir dir;
    // Stale contents and a stale count show that a missing file resets both outputs instead of
    // leaving them as they were.
    std::vector<std::string> lines = {"left over"};
    int32_t count = 7;
    EXPECT_EQ(read_tokens((dir.path() / "missing").string(), "alias", 1, lines, count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(lines.empty());

    std::string file = dir.write("conf", "nothing here\n");
    EXPECT_EQ(read_tokens(file, "alias", 1, lines, count), 0);
    EXPECT_TRUE(lines.empty());
}

TEST(ReadTokens, LongLinesAndOddBytes) {
    TextDir dir;
    std::string big(300000, 'a');
    // The length is passed explicitly so the 0xff and 0x01 bytes survive; the NUL appended after
    // them must not end the line when it is read back.
    std::string odd = std::string("alias \xff\x01", 8) + std::string(1, '\0') + "tail\n";
    // The final 300000-byte run has neither the token nor a line end, so only two lines match.
    std::string file = dir.write("conf", "alias " + big + "\n" + odd + big);
    std::vector<std::string> lines;
    int32_t count = 0;
    ASSERT_EQ(read_tokens(file, "alias", 1, lines, count), 2);
    EXPECT_EQ(lines[0], "alias " + big);
    EXPECT_EQ(lines[1], odd.substr(0, odd.size() - 1));  // bytes kept, the NUL included
}

TEST(LineReader, ReadsWholeLinesAndKeepsTheFirstFile) {
    TextDir dir;
    std::string long_line(100000, 'z');
    std::string first = dir.write("one", "a\n" + long_line);
    std::string second = dir.write("two", "other\n");

    read_a_line_vars_t vars;
    alloc_read_a_line_vars(vars);
    EXPECT_FALSE(vars.pfile);
    EXPECT_EQ(vars.line_len, 0u);

    // The return value is the length of the line read, its line end included: "a\n" gives 2.
    EXPECT_EQ(read_a_line(first, vars), 2);
    EXPECT_EQ(vars.pa_line, "a\n");
    // While the stream is open the name is not looked at.
    EXPECT_EQ(read_a_line(second, vars), static_cast<ssize_t>(long_line.size()));
    EXPECT_EQ(vars.pa_line, long_line);
    // line_len is the size of the held buffer, which may exceed the line it now holds.
    EXPECT_GE(vars.line_len, long_line.size());
    // The long last line had no line end yet came back whole; the next call finds end of file and
    // returns -1.
    EXPECT_EQ(read_a_line(second, vars), -1);

    free_read_a_line_vars(vars);
    EXPECT_FALSE(vars.pfile);
    EXPECT_TRUE(vars.pa_line.empty());
    EXPECT_EQ(vars.line_len, 0u);

    // No stream: nothing opens, and release leaves the state alone.
    EXPECT_EQ(read_a_line((dir.path() / "missing").string(), vars), -1);
    vars.pa_line = "kept";
    free_read_a_line_vars(vars);
    EXPECT_EQ(vars.pa_line, "kept");
}

// One release-file scenario: result is the value returned, 1 when no known distribution is
// recognised, and official is the first line of the first release file found, trimmed of blanks
// and line end, or nullopt when no line could be read.
struct DistroCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name under etc/, contents
    int32_t result;
    linux_distro_name_t name;
    linux_distro_type_t type;
    int32_t version;
    std::optional<std::string> official;
};

TEST(DetectLinuxDistro, ReleaseFiles) {
    // A first line of over 200000 bytes must still yield version 15 and come back whole, without
    // its line end, so the reader may not cut lines at any fixed length.
    const std::string long_suse = "SUSE Linux Enterprise Server 15 " + std::string(200000, 'x') + "\n";
    // Matching ignores case, as the lower-case es line shows; an over-long version number is
    // clamped to INT32_MAX; a Server line gives no type. redhat-release is looked at before the
    // SuSE files, and once it exists, even empty, the others are not read.
    const DistroCase cases[] = {
        {"rh as", {{"redhat-release", "Red Hat Enterprise Linux AS release 4 (Nahant Update 4)\n"}}, 0, rh_distro,
         rh_as, 4, "Red Hat Enterprise Linux AS release 4 (Nahant Update 4)"},
        {"rh server", {{"redhat-release", "Red Hat Enterprise Linux Server release 7.4 (Maipo)\n"}}, 0, rh_distro,
         unknown_distro_type, 7, "Red Hat Enterprise Linux Server release 7.4 (Maipo)"},
        {"rh es", {{"redhat-release", "red hat enterprise linux es release 3\n"}}, 0, rh_distro, rh_es, 3,
         "red hat enterprise linux es release 3"},
        {"rh ws, no version", {{"redhat-release", "Red Hat Linux WS\n"}}, 0, rh_distro, rh_ws, 0, "Red Hat Linux WS"},
        {"suse", {{"SuSE-release", "SUSE Linux Enterprise Server 11 (x86_64)\nVERSION = 11\n"}}, 0, suse_distro,
         suse_es, 11, "SUSE Linux Enterprise Server 11 (x86_64)"},
        {"third name", {{"SUSE-release", " \tSUSE Linux Enterprise Server 12\t \n"}}, 0, suse_distro, suse_es, 12,
         "SUSE Linux Enterprise Server 12"},
        {"fedora", {{"redhat-release", "Fedora Core release 6 (Zod)\n"}}, 0, fedora_core_distro,
         unknown_distro_type, 6, "Fedora Core release 6 (Zod)"},
        {"huge version", {{"redhat-release", "Fedora Core release 99999999999999999999\n"}}, 0, fedora_core_distro,
         unknown_distro_type, INT32_MAX, "Fedora Core release 99999999999999999999"},
        {"other", {{"redhat-release", "Debian GNU/Linux\n"}}, 1, unknown_distro, unknown_distro_type, 0,
         "Debian GNU/Linux"},
        {"first file wins", {{"redhat-release", "Debian\n"}, {"SuSE-release", "SUSE Linux Enterprise Server 11\n"}}, 1,
         unknown_distro, unknown_distro_type, 0, "Debian"},
        {"empty first file", {{"redhat-release", ""}, {"SuSE-release", "SUSE Linux Enterprise Server 11\n"}}, 1,
         unknown_distro, unknown_distro_type, 0, std::nullopt},
        {"no files", {}, 1, unknown_distro, unknown_distro_type, 0, std::nullopt},
        {"no line end", {{"redhat-release", "Fedora Core release 5"}}, 0, fedora_core_distro, unknown_distro_type,
         5, "Fedora Core release 5"},
        {"long line", {{"SuSE-release", long_suse}}, 0, suse_distro, suse_es, 15,
         long_suse.substr(0, long_suse.size() - 1)},
    };
    for (const DistroCase& c : cases) {
        TextDir dir;
        for (const auto& [name, content] : c.files) dir.write("etc/" + name, content);
        // The outputs start at values no case expects (a version of -5, a distribution and type no
        // failing case wants), so each case proves every output is written, even when detection
        // fails or finds no file.
        linux_distro_name_t name = fedora_core_distro;
        linux_distro_type_t type = rh_ws;
        int32_t version = -5;
        std::optional<std::string> official;
        // The temporary directory acts as the host root, so release files are looked up under its
        // etc/ rather than the real one.
        EXPECT_EQ(detect_linux_distro(name, type, version, &official, host_root_t{dir.path().string()}), c.result)
            << c.what;
        EXPECT_EQ(name, c.name) << c.what;
        EXPECT_EQ(type, c.type) << c.what;
        EXPECT_EQ(version, c.version) << c.what;
        EXPECT_EQ(official, c.official) << c.what;

        // Without the official name the result is the same.
        EXPECT_EQ(detect_linux_distro(name, type, version, nullptr, host_root_t{dir.path().string()}), c.result)
            << c.what;
    }
}

}  // namespace
