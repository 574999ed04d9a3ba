// What keeps an adapter from being half-written and a report from being lost,
// on the simulated host: stop signals during the writes, the per-host run
// lock, image files checked before the first write, report saves that fail
// as failures, and probes that never end.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "test_upgrade_common.h"

namespace fs = std::filesystem;
using namespace upgrade_test;

namespace {

// Two adapters running 1.2.3, each with its own catalog entry to flash:
// adapter 1 (device 1234) gets 1.4.0, adapter 2 (device 1235) gets 1.5.0.
void two_adapters(simhost::Host& host, Entry first = entry("1234", "1.4.0")) {
    make_host(host, {0x1234, 0x1235}, "1.2.3", {first, entry("1235", "1.5.0")});
}

std::vector<std::string> dir_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The words of a flashing mode ("" for the interactive run); -su first
// writes the report it reads.
std::vector<std::string> mode_words(simhost::Host& host, const std::string& mode) {
    if (mode.empty()) return {};
    if (mode == "-s -f") return {"-s", "-f"};
    if (mode != "-su") return {mode};
    auto d = host.run({"-d", "report.xml"});
    EXPECT_EQ(d.status, 0) << d.err;
    return {"-su", "report.xml"};
}

// ---- Stop signals during the writes -------------------------------------------

// A stop signal while the first adapter is written: both its writes end and
// are logged, the second adapter is left alone, the run ends with status 3.
TEST(RunSafety, StopSignalDuringWrites) {
    struct Signal {
        int sig;
        const char* name;
        bool to_qelvex_alone;  // as a service manager's stop; else the whole group, as a terminal
    };
    const Signal signals[] = {{SIGINT, "SIGINT", false}, {SIGHUP, "SIGHUP", false}, {SIGTERM, "SIGTERM", true}};
    for (const std::string mode : {"", "-y", "-s", "-s -f", "-su"}) {
        for (const Signal& s : signals) {
            const std::string what = "'" + mode + "' " + s.name;
            simhost::Host host;
            two_adapters(host);
            const auto words = mode_words(host, mode);
            host.set_flash_signal(0, s.sig, s.to_qelvex_alone);
            auto r = host.run(words, std::string("y\ny\n"));
            EXPECT_EQ(r.status, 3) << what << r.out << r.err;
            EXPECT_EQ(host.flash_calls(), flashes(1, "1.4.0")) << what;
            // The tool finished both writes of the first adapter.
            EXPECT_EQ(count_of(r.out, tool_wrote(1, image_of("1.4.0", "rom"))), 1) << what << r.out;
            EXPECT_EQ(count_of(r.out, tool_wrote(1, image_of("1.4.0", "bin"))), 1) << what << r.out;
            const std::string log = log_without_times(host.event_log());
            EXPECT_EQ(count_of(log, kSuccessEvent), 2) << what << log;
            const std::string stopped =
                std::string("Run stopped by ") + s.name + " after the writes of 0000:81:00.0; 1 adapter left untouched\n";
            EXPECT_TRUE(log.ends_with(event(kWarning, stopped))) << what << log;
            const std::string line = std::string("\nFirmware upgrade stopped by ") + s.name + "; 1 adapter left untouched. \n";
            if (mode == "" || mode == "-y")
                EXPECT_TRUE(r.out.ends_with(line)) << what << r.out;
            else
                EXPECT_EQ(r.out.find("Firmware upgrade stopped"), std::string::npos) << what << r.out;
            // The second adapter is not even asked about.
            EXPECT_EQ(count_of(r.out, kQuestion), mode == "" ? 1 : 0) << what << r.out;
        }
    }
}

// The reader of qelvex's output goes away while the first adapter is
// written: `qelvex -y | sed '/Command Executed/q'` (the SIGPIPE of the next
// console write is held off like any stop signal), and `qelvex -y | tee` with
// a Ctrl-C that ends the reader too (the run ends by the SIGINT, not by
// SIGPIPE at its closing line). Either way the adapter is written whole, the
// second is left, and the run ends with status 3.
TEST(RunSafety, OutputReaderGoneDuringWrites) {
    struct Case {
        const char* what;
        int flash_signal;  // what the tool's first write sends to qelvex's group
        std::string script;
        const char* stopped_by;
    };
    const Case cases[] = {
        // A signal nobody minds, then the tool's usual pause: the reader
        // quits before the first write ends.
        {"reader quits", SIGWINCH, "./qelvex -y | sed -n '/Command Executed/q'; echo \"${PIPESTATUS[0]}\" >status",
         "SIGPIPE"},
        // The shell outlives the Ctrl-C (its trap); its children do not
        // ignore it.
        {"Ctrl-C to the pipeline", SIGINT,
         "trap 'true' INT; ./qelvex -y | cat >/dev/null; echo \"${PIPESTATUS[0]}\" >status", "SIGINT"},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        two_adapters(host);
        host.set_flash_signal(0, c.flash_signal, false);
        // The shell finds qelvex in the working directory: a build tree below
        // /tmp is covered by the host's private /tmp.
        std::filesystem::copy_file(QELVEX_BIN, host.workdir() / "qelvex");
        auto r = host.run_program("/bin/bash", {"bash", "-c", c.script});
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(host.read_file("status"), "3\n") << c.what << r.err;
        EXPECT_EQ(host.flash_calls(), flashes(1, "1.4.0")) << c.what;
        EXPECT_TRUE(log_without_times(host.event_log())
                        .ends_with(event(kWarning, std::string("Run stopped by ") + c.stopped_by +
                                                       " after the writes of 0000:81:00.0; 1 adapter left untouched\n")))
            << c.what << host.event_log();
    }
}

// ---- One flashing run per host --------------------------------------------------

// Holds the run lock of a host the way an admin's `flock` would.
class HeldLock {
public:
    explicit HeldLock(const simhost::Host& host)
        : fd_(::open(host.run_lock_path().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldLock() { ::close(fd_); }

private:
    int fd_;
};

TEST(RunSafety, HeldLockRefusesFlashingModes) {
    simhost::Host host;
    two_adapters(host);
    const auto su_words = mode_words(host, "-su");
    {
        HeldLock lock(host);
        const std::string refused =
            event(kError, "Another run holds the run lock /run/qelvex.lock; nothing was probed or flashed\n");
        const std::vector<std::vector<std::string>> refused_words = {{"-y"}, {"-s"}, su_words, {}};
        for (const auto& words : refused_words) {
            const std::string what = words.empty() ? "interactive" : words[0];
            fs::remove(host.workdir() / "dediv_ZED.log");
            const int queries_before = host.version_queries();
            auto r = host.run(words, std::string("y\ny\n"));
            EXPECT_EQ(r.status, 2) << what << r.err;
            EXPECT_TRUE(host.flash_calls().empty()) << what;
            EXPECT_EQ(host.version_queries(), queries_before) << what;
            EXPECT_EQ(log_without_times(host.event_log()), refused) << what;
            const bool silent = what == "-s" || what == "-su";
            EXPECT_EQ(after_banner(r.out),
                      silent ? "" : "\nAnother firmware update run holds /run/qelvex.lock; nothing was done. \n")
                << what;
        }
        // Listing and report writing take no lock.
        EXPECT_EQ(host.run({"-c"}).status, 0);
        EXPECT_EQ(host.run({"-d", "other.xml"}).status, 0);
        EXPECT_TRUE(host.exists("other.xml"));
    }
    // Released: the run goes on.
    auto r = host.run({"-y"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(host.flash_calls(), flashes(1, "1.4.0") + flashes(2, "1.5.0"));
}

// A lock that cannot be made refuses the run: a flashing mode never runs
// unlocked.
TEST(RunSafety, UnopenableLockFileRefusesTheRun) {
    simhost::Host host;
    two_adapters(host);
    host.set_run_read_only(true);
    auto r = host.run({"-y"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(host.flash_calls().empty());
    EXPECT_EQ(host.version_queries(), 0);
    EXPECT_EQ(log_without_times(host.event_log()),
              event(kError, "Cannot take the run lock /run/qelvex.lock (Read-only file system); nothing was probed or "
                            "flashed\n"));
}

// ---- Image files checked before the first write ---------------------------------

TEST(RunSafety, UnusableImageFileSkipsTheAdapter) {
    struct Case {
        const char* what;
        std::string file1, file2;      // names in the catalog entry of adapter 1
        std::string remove, empty;     // image of adapter 1 to remove, or to leave empty
        std::string reason;            // "" when adapter 1 is written
    };
    const std::vector<Case> cases = {
        {"first image missing", "", "", image_of("1.4.0", "rom"), "",
         "first image ./nic_fw/zaz_1_4_0.rom for 0000:81:00.0 does not exist"},
        {"second image missing", "", "", image_of("1.4.0", "bin"), "",
         "second image ./nic_fw/zaz_1_4_0.bin for 0000:81:00.0 does not exist"},
        {"empty second image", "", "", "", image_of("1.4.0", "bin"),
         "second image ./nic_fw/zaz_1_4_0.bin for 0000:81:00.0 is empty"},
        {"parent directory", "../outside.rom", "", "", "",
         "first image ../outside.rom for 0000:81:00.0 has a \"..\" segment"},
        {"absolute name", "", "/etc/hostname", "", "",
         "second image /etc/hostname for 0000:81:00.0 is an absolute name"},
        {"subfolder", "sub/dir/a.rom", "", "", "", ""},
    };
    for (const std::string mode : {"-y", "-su"}) {
        for (const Case& c : cases) {
            const std::string what = mode + " " + c.what;
            simhost::Host host;
            Entry first = entry("1234", "1.4.0");
            first.file1 = c.file1;
            first.file2 = c.file2;
            two_adapters(host);
            host.set_catalog(catalog_of({first, entry("1235", "1.5.0")}));
            if (c.file1 == "sub/dir/a.rom") host.write_file("nic_fw/sub/dir/a.rom", "image\n");
            host.write_file("outside.rom", "image\n");
            if (!c.remove.empty()) fs::remove(host.workdir() / "nic_fw" / c.remove);
            if (!c.empty.empty()) host.write_file("nic_fw/" + c.empty, "");
            const auto words = mode_words(host, mode);
            auto r = host.run(words);
            const Calls second = flashes(2, "1.5.0");
            const std::string log = log_without_times(host.event_log());
            if (c.reason.empty()) {
                EXPECT_EQ(r.status, 0) << what << r.err << log;
                EXPECT_EQ(host.flash_calls().size(), 4u) << what;
                continue;
            }
            // Deferred update: once a flash failed every later device counts
            // as an error too, so both devices count and the status is 2.
            EXPECT_EQ(r.status, 2) << what << r.err;
            EXPECT_EQ(host.flash_calls(), second) << what;
            EXPECT_EQ(count_of(log, event(kError, "Firmware Upgrade failed\n " + c.reason + "\n")), 1) << what << log;
            if (mode == "-y") {
                EXPECT_TRUE(r.out.ends_with(kWithErrors)) << what << r.out;
            }
        }
    }
}

// ---- A failed save is a failed save ------------------------------------------------

// Six adapters give a report of more than one page, so that a write can be
// cut part way.
void six_adapters(simhost::Host& host) {
    make_host(host, {0x1234, 0x1234, 0x1234, 0x1234, 0x1234, 0x1234}, "1.2.3", {entry("1234", "1.4.0")});
}

void expect_failed_save(simhost::Host& host, const simhost::RunResult& r, const std::string& what,
                        const std::string& path, const std::string& reason) {
    EXPECT_EQ(r.status, 2) << what << r.err;
    const std::string log = log_without_times(host.event_log());
    EXPECT_TRUE(log.ends_with(event(kError, "xml_discovery_report: Failed to save " + path + ": " + reason + "\n")))
        << what << log;
}

TEST(RunSafety, ReportSaveFailureUnderFileSizeLimit) {
    simhost::Host host;
    six_adapters(host);
    ASSERT_EQ(host.run({"-d", "full.xml"}).status, 0);
    const std::size_t size = host.read_file("full.xml").size();
    ASSERT_GT(size, 4096u);
    const std::string earlier = "an earlier report\n";
    // Cut in the first write, and cut by one byte in the last one.
    for (std::size_t limit : {std::size_t{1024}, size - 1}) {
        const std::string what = "limit " + std::to_string(limit);
        host.write_file("reports/r.xml", earlier);
        host.set_file_size_limit(limit);
        auto r = host.run({"-d", "reports/r.xml"});
        host.set_file_size_limit(std::nullopt);
        expect_failed_save(host, r, what, "reports/r.xml", "File too large");
        EXPECT_EQ(host.read_file("reports/r.xml"), earlier) << what;
        EXPECT_EQ(dir_entries(host.workdir() / "reports"), std::vector<std::string>{"r.xml"}) << what;
    }
    // At exactly the report's size the save succeeds.
    host.set_file_size_limit(size);
    EXPECT_EQ(host.run({"-d", "reports/r.xml"}).status, 0);
    EXPECT_EQ(host.read_file("reports/r.xml"), host.read_file("full.xml"));
}

TEST(RunSafety, ReportSaveFailureOnFullFileSystem) {
    constexpr std::size_t kPage = 4096;
    struct Case {
        const char* what;
        std::size_t free_pages_short;  // free pages: this many fewer than the report needs
    };
    simhost::Host sizing;
    six_adapters(sizing);
    ASSERT_EQ(sizing.run({"-d", "full.xml"}).status, 0);
    const std::size_t pages = (sizing.read_file("full.xml").size() + kPage - 1) / kPage;
    ASSERT_GE(pages, 2u);
    // No free page at all; or room for all but the last page, so that a
    // write is cut part way.
    for (std::size_t free_pages : {std::size_t{0}, pages - 1}) {
        const std::string what = std::to_string(free_pages) + " free pages";
        simhost::Host host;
        six_adapters(host);
        // The earlier report and a filler take one page each.
        host.mount_small_fs("reports", (2 + free_pages) * kPage);
        const std::string earlier = "an earlier report\n";
        host.write_file("reports/r.xml", earlier);
        host.write_file("reports/filler", std::string(kPage, 'f'));
        auto r = host.run({"-d", "reports/r.xml"});
        expect_failed_save(host, r, what, "reports/r.xml", "No space left on device");
        EXPECT_EQ(host.read_file("reports/r.xml"), earlier) << what;
        EXPECT_EQ(dir_entries(host.workdir() / "reports"), (std::vector<std::string>{"filler", "r.xml"})) << what;
    }
}

// A device is written into directly; a failing write there is reported too.
TEST(RunSafety, ReportSaveFailureOnADevice) {
    simhost::Host host;
    six_adapters(host);
    auto r = host.run({"-d", "/dev/full"});
    expect_failed_save(host, r, "/dev/full", "/dev/full", "No space left on device");
}

// ---- Probes that never end -------------------------------------------------------

// Processes whose working directory is `dir`: what a run left behind there.
int processes_in(const fs::path& dir) {
    int found = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (fs::read_symlink(e.path() / "cwd", ec) == dir) ++found;
    }
    return found;
}

// A probe that hangs is given up after its time limit (shortened here with
// the testing variable): the adapter counts as not probed, the error list
// says why, and nothing the probe started is left running.
TEST(RunSafety, HangingProbeIsGivenUp) {
    struct Case {
        const char* what;
        bool hang_version;
        std::string error_line;
    };
    const std::vector<Case> cases = {
        {"version query", true,
         "\n\nFWUPG_ERROR: firmware version query timed out after 1 s and was stopped\ndediv_ZED,1225\n\n"},
        {"lspci", false,
         "\n\nFWUPG_ERROR: device type query of 0000:81:00.0 timed out after 1 s and was stopped\ndediv_ZED,1233\n\n"},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        make_host(host, {0x1234}, "1.2.3", {entry("1234", "1.4.0")});
        if (c.hang_version)
            host.set_version_hang();
        else
            host.set_sbin_lspci("#!/bin/sh\nsleep 600\n");
        host.set_env("QELVEX_TESTING_PROBE_LIMIT", "1");
        const auto start = std::chrono::steady_clock::now();
        auto r = host.run({"-y"}, std::nullopt, 30);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, 2) << c.what << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with(kNotComplete)) << c.what << r.out;
        EXPECT_LT(took, std::chrono::seconds(10)) << c.what;
        const std::string errors = host.error_list();
        EXPECT_EQ(count_of(errors, c.error_line), 1) << c.what << errors;
        EXPECT_EQ(processes_in(host.workdir()), 0) << c.what;
        EXPECT_TRUE(host.flash_calls().empty()) << c.what;
    }
}

// Outside the shield a stop signal has its usual effect: SIGINT while the
// version query runs ends qelvex at once, and the query dies with it.
TEST(RunSafety, StopSignalDuringAProbeEndsRunAndProbe) {
    simhost::Host host;
    make_host(host, {0x1234}, "1.2.3", {entry("1234", "1.4.0")});
    host.set_version_hang(true);
    auto r = host.run({"-y"}, std::nullopt, 30);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.out << r.err;
    for (int i = 0; i < 100 && processes_in(host.workdir()) != 0; ++i) ::usleep(10000);
    EXPECT_EQ(processes_in(host.workdir()), 0);
    EXPECT_TRUE(host.flash_calls().empty());
}

}  // namespace
