// Legacy probes: the firmware value query tool, the shell command runner, the
// one-line data file of a tool and the running version pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hostutil/host_utilities.h"
#include "hostutil/legacy_probes.h"
#include "run/run_state.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

using testutil::slurp;

// A private working directory; the test runs inside it and the previous
// working directory comes back afterwards.
class WorkDir : public ::testing::Test {
protected:
    // Runs inside a private directory because the code under test finds its tool at the relative
    // path nic_fw/quarvell. TearDown returns to the old directory before removing this one.
    void SetUp() override {
        tmp_.emplace("qelvex_lib_legacy_");
        dir_ = tmp_->path();
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
        tmp_.reset();
    }

    // Creates any missing parent directories first, so nested names such as nic_fw/quarvell can be
    // written directly.
    void write(const std::string& rel, const std::string& content) {
        fs::create_directories((dir_ / rel).parent_path());
        std::ofstream(dir_ / rel, std::ios::binary) << content;
    }

    // nic_fw/quarvell: records its arguments and prints `output` on stdout,
    // and `error_output` on stderr.
    void install_quarvell(const std::string& output, const std::string& error_output = "") {
        write("quarvell.out", output);
        write("quarvell.err", error_output);
        write("nic_fw/quarvell", "#!/bin/sh\necho \"$*\" >> '" + (dir_ / "quarvell.calls").string() + "'\ncat '" +
                                     (dir_ / "quarvell.out").string() + "'\ncat '" +
                                     (dir_ / "quarvell.err").string() + "' >&2\n");
        // owner_all makes the script executable; without it running the tool fails.
        fs::permissions(dir_ / "nic_fw/quarvell", fs::perms::owner_all);
    }

    // Runs f with fd sent to a file in the directory; returns what was written.
    std::string capture(int fd, const std::function<void()>& f) {
        return testutil::capture_fd(fd, dir_ / ("captured." + std::to_string(fd)), f);
    }

    std::optional<testutil::TempDir> tmp_;
    fs::path dir_;
    fs::path old_;
};

using FirmwareInfo = WorkDir;

// A value of "untouched" marks a case where get_firmware_info left the value as it was.
struct QueryCase {
    const char* what;
    std::string output;
    const char* pattern;
    int32_t result;
    std::optional<std::string> value;  // "untouched" when nothing was handed out
};

// The first matching line wins, so 9.9.9 is never read, and the pattern matches in any case. A
// final line without a line end loses its last character ("3.17.102"). The value is held to 49
// characters. When the pattern is found with no value after it, the call returns 1 with an empty
// value. With no matching line the value is left untouched.
TEST_F(FirmwareInfo, OutputCases) {
    const std::string long_value(80, '7');
    const QueryCase cases[] = {
        {"value after blanks", "Adapter eth0\nFW Version:      3.17.1020\nFW Version: 9.9.9\n", "FW Version", 0,
         "3.17.1020"},
        {"fixed position", "  FW Version: 3.17.1020\n", "FW Version", 0, "n:3.17.1020"},
        {"any case, no line end", "Boot\nfw version: 3.17.1020", "FW Version", 0, "3.17.102"},
        {"no matching line", "Boot: 1.2\nSerial: 44\n", "FW Version", 1, "untouched"},
        {"pattern ends the line", "FW Version\n", "FW Version", 1, ""},
        {"nothing after the separator", "FW Version:\n", "FW Version", 1, ""},
        {"long value", "FW Version: " + long_value + "\n", "FW Version", 0, long_value.substr(0, 49)},
        {"after a long line", std::string(1200, 'x') + "\nFW Version: 1.0\n", "FW Version", 0, "1.0"},
        {"empty output", "", "FW Version", 1, "untouched"},
    };
    for (const QueryCase& c : cases) {
        install_quarvell(c.output);
        std::optional<std::string> value = "untouched";
        EXPECT_EQ(get_firmware_info("eth0", value, c.pattern), c.result) << c.what;
        EXPECT_EQ(value, c.value) << c.what;
    }
    // Every case runs the tool exactly once, with the arguments "-d eth0 q".
    std::string calls;
    for (std::size_t i = 0; i < std::size(cases); ++i) calls += "-d eth0 q\n";
    EXPECT_EQ(slurp(dir_ / "quarvell.calls"), calls);
}

// A value that appears only on the tool's stderr is still found.
TEST_F(FirmwareInfo, StandardErrorIsReadToo) {
    install_quarvell("starting\n", "FW Version: 2.0.1\n");
    std::optional<std::string> value;
    EXPECT_EQ(get_firmware_info("0000:03:00.0", value, "fw version"), 0);
    EXPECT_EQ(value, "2.0.1");
}

// Lowers the soft descriptor limit to 64 so the directory can quickly use up every free
// descriptor, which makes the pipe fail. The limit and the descriptors are restored inside the
// capture. The failure is reported on stderr as a message of exactly 100 bytes, and the value is
// left untouched.
TEST_F(FirmwareInfo, PipeThatCannotBeStarted) {
    install_quarvell("FW Version: 1.0\n");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::optional<std::string> value = "untouched";
    int32_t rc = 0;
    const std::string err = capture(2, [&] {
        // With no free file descriptor no pipe can be made.
        rlimit low = saved;
        low.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &low);
        std::vector<int> taken;
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
        rc = get_firmware_info("eth0", value, "FW Version");
        for (int fd : taken) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(value, "untouched");
    EXPECT_EQ(err, "\n In popen for quarvell fork(2) or pipe(2) calls fail,                 or cannot allocate memory. \n\n");
    EXPECT_EQ(err.size(), 100u);
}

// Names with shell metacharacters, blanks, a leading "-", no text, or 600 characters are refused
// with 1 before the tool runs, as the absent calls file shows. A missing tool also gives 1 and
// leaves the value empty.
TEST_F(FirmwareInfo, UnsafeDeviceNamesAndMissingTool) {
    install_quarvell("FW Version: 1.0\n");
    for (const std::string& pif : {std::string("eth0; touch pwned"), std::string("$(touch pwned)"), std::string(),
                                   std::string("eth0 q"), std::string(600, 'e'), std::string("-h"),
                                   std::string("-d")}) {
        std::optional<std::string> value;
        EXPECT_EQ(get_firmware_info(pif, value, "FW Version"), 1) << pif;
        EXPECT_FALSE(value) << pif;
    }
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
    EXPECT_FALSE(fs::exists(dir_ / "quarvell.calls"));  // never run

    fs::remove(dir_ / "nic_fw/quarvell");
    std::optional<std::string> value;
    EXPECT_EQ(get_firmware_info("eth0", value, "FW Version"), 1);
    EXPECT_FALSE(value);
}

using DoCommand = WorkDir;

// The command is echoed followed by a blank and a line end, then its own output appears. The
// return value is the exit status, and a death by signal gives 128 plus the signal number, e.g.
// 137 for kill -9.
TEST_F(DoCommand, ExitStatusAndEcho) {
    int32_t rc = -1;
    std::string out = capture(1, [&] { rc = do_command("echo hi; exit 3"); });
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(out, "echo hi; exit 3 \nhi\n");

    capture(1, [&] { rc = do_command("true"); });
    EXPECT_EQ(rc, 0);
    // A command ended by a signal is not reported as success.
    capture(1, [&] { rc = do_command("kill -9 $$"); });
    EXPECT_EQ(rc, 128 + 9);
}

// Opens an event log so failures can be checked. data starts as "stale" to show that every call
// overwrites it.
class ToolInfo : public WorkDir {
protected:
    void SetUp() override {
        WorkDir::SetUp();
        st.log.stream = std::fopen((dir_ / "events.log").c_str(), "a");
        ASSERT_NE(st.log.stream, nullptr);
    }
    std::string log() {
        std::fflush(st.log.stream);
        return slurp(dir_ / "events.log");
    }
    int32_t run(const std::string& cmd, std::size_t datasize, const std::string& file, const char* delimiter) {
        int32_t rc = -1;
        capture(1, [&] { rc = get_tool_info(st, cmd, data, datasize, file, delimiter); });
        return rc;
    }
    RunState st;
    std::string data = "stale";
};

// The command writes the file, and data gets the start of its first line. A blank ends the token
// whichever delimiter is passed. Leading blanks are kept. A line with no blank is kept whole with
// its line end. At most datasize - 1 characters are kept, so 5 gives "abcd" and 1 or 0 give
// nothing. Success logs nothing.
TEST_F(ToolInfo, FirstTokenOfTheDataFile) {
    struct Case {
        const char* line;
        std::size_t datasize;
        const char* delimiter;
        std::string want;
    } cases[] = {
        {"abc def\nsecond line\n", 100, ",", "abc"},
        {"abc def\n", 100, " ", "abc"},
        {"abc,def\n", 100, ",", "abc,def\n"},
        {"   abc def\n", 100, ",", "   abc"},
        {"abcdefgh ij\n", 5, " ", "abcd"},
        {"abc", 100, " ", "abc"},
        {"", 100, " ", ""},
        {"abc def\n", 1, " ", ""},
        {"abc def\n", 0, " ", ""},
    };
    for (const auto& c : cases) {
        const std::string file = (dir_ / "answer.txt").string();
        const std::string cmd = "printf '%s' '" + std::string(c.line) + "' > '" + file + "'";
        EXPECT_EQ(run(cmd, c.datasize, file, c.delimiter), 0) << c.line;
        EXPECT_EQ(data, c.want) << c.line;
    }
    EXPECT_EQ(log(), "");
}

// A failing command returns its exit status, e.g. 2, and logs an ERROR line naming it. A missing
// data file also returns 2 and logs its path. In both cases data ends empty.
TEST_F(ToolInfo, FailuresAreLogged) {
    const std::string missing = (dir_ / "missing.txt").string();
    EXPECT_EQ(run("exit 2", 100, missing, " "), 2);
    EXPECT_EQ(data, "");
    std::string text = log();
    EXPECT_TRUE(text.starts_with("[ERROR]     [")) << text;
    EXPECT_TRUE(text.ends_with("] command failed: exit 2\n\n")) << text;

    data = "stale";
    EXPECT_EQ(run("true", 100, missing, " "), 2);
    EXPECT_EQ(data, "");
    text = log();
    EXPECT_TRUE(text.ends_with("] unable to open file " + missing + "\n\n")) << text;
}

// Parses each adapter's version text into major, minor and release, with a missing part read as 0,
// as in "10.8" giving 10, 8, 0. NIC_FW_KNOWN is added beside flags already set. An adapter without
// text keeps its flags and numbers, and a count above the table's three entries still returns 0.
TEST(CurrentNicFw, ParsesEveryAdapter) {
    RunState st;
    st.g_ninfo.resize(3);
    st.g_ninfo[0].pfirmware_ver = "1.2.3";
    st.g_ninfo[1].pfirmware_ver = "10.8";
    st.g_ninfo[1].flags = NIC_SELECTED;
    st.g_ninfo[2].cur_rom.major = 4;  // no version text
    st.g_nNics = 5;                   // more than the table holds

    EXPECT_EQ(current_nic_fw(st), 0);
    const nic_info& a = st.g_ninfo[0];
    const nic_info& b = st.g_ninfo[1];
    const nic_info& c = st.g_ninfo[2];
    EXPECT_EQ(std::vector<uint32_t>({a.uCurROMmaj(), a.uCurROMmin(), a.uCurROMrel()}), std::vector<uint32_t>({1, 2, 3}));
    EXPECT_EQ(std::vector<uint32_t>({b.uCurROMmaj(), b.uCurROMmin(), b.uCurROMrel()}), std::vector<uint32_t>({10, 8, 0}));
    EXPECT_EQ(a.flags, NIC_FW_KNOWN);
    EXPECT_EQ(b.flags, NIC_FW_KNOWN | NIC_SELECTED);
    EXPECT_EQ(c.flags, 0);
    EXPECT_EQ(c.uCurROMmaj(), 4u);
}

}  // namespace
