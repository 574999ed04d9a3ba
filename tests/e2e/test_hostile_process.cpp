// qelvex under the conditions real hosts, agents and other local users make:
// started with signals ignored, killed during a write, a bundle that changes
// during a write, a run lock path planted by someone else, a stop while the
// output's reader has gone, probes whose helpers try to outlive the run, and
// a version query that hangs on a host with several adapters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_upgrade_common.h"

namespace fs = std::filesystem;
using namespace upgrade_test;

namespace {

// Two adapters running 1.2.3: adapter 1 (device 1234) gets 1.4.0, adapter 2
// (device 1235) gets 1.5.0.
void two_adapters(simhost::Host& host) {
    make_host(host, {0x1234, 0x1235}, "1.2.3", {entry("1234", "1.4.0"), entry("1235", "1.5.0")});
}

// The words of a flashing mode; -su first writes the report it reads.
std::vector<std::string> mode_words(simhost::Host& host, const std::string& mode) {
    if (mode != "-su") return {mode};
    auto d = host.run({"-d", "report.xml"});
    EXPECT_EQ(d.status, 0) << d.err;
    return {"-su", "report.xml"};
}

// Processes whose working directory is `dir`: what a run left behind there.
std::vector<pid_t> processes_in(const fs::path& dir) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (fs::read_symlink(e.path() / "cwd", ec) == dir) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Ends what a failing run left behind, so that a failure leaves nothing.
void kill_leftovers(const fs::path& dir) {
    for (pid_t pid : processes_in(dir)) ::kill(pid, SIGKILL);
}

fs::path lock_path(const simhost::Host& host) { return host.run_lock_path(); }

// Waits (at most 20 s) until the run lock is free, as a tool that still
// writes holds it; true when it is.
bool wait_for_free_lock(const simhost::Host& host) {
    for (int i = 0; i < 2000; ++i) {
        const int fd = ::open(lock_path(host).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (free) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string write_failed(int n, const std::string& image, const std::string& reason) {
    return kFailedEvent + event(kError, "Firmware write of ./nic_fw/" + image + " to " + address_of(n) +
                                            " failed: " + reason + "\n");
}

// ---- Half-written adapters ----------------------------------------------------

// Started with signals ignored, as agents, nohup and scripts leave them:
// every write runs and is judged by the tool's own status, and an ignored
// stop signal that comes during a write stops nothing.
TEST(HostileProcess, StartedWithSignalsIgnored) {
    struct Case {
        const char* what;
        std::vector<int> ignored;
        int flash_signal;  // sent during the first write, 0: none
        bool to_parent;
    };
    const Case cases[] = {
        {"SIGCHLD ignored", {SIGCHLD}, 0, false},
        {"nohup: SIGHUP from the terminal", {SIGHUP}, SIGHUP, false},
        {"service: SIGPIPE ignored", {SIGPIPE}, SIGPIPE, true},
        {"script background job: SIGINT and SIGQUIT", {SIGINT, SIGQUIT}, SIGINT, false},
    };
    for (const std::string mode : {"-y", "-su"}) {
        for (const Case& c : cases) {
            const std::string what = mode + " " + c.what;
            simhost::Host host;
            two_adapters(host);
            const auto words = mode_words(host, mode);
            host.set_ignored_signals(c.ignored);
            if (c.flash_signal != 0) host.set_flash_signal(0, c.flash_signal, c.to_parent);
            auto r = host.run(words);
            EXPECT_EQ(r.status, 0) << what << r.out << r.err;
            EXPECT_EQ(host.flash_calls(), flashes(1, "1.4.0") + flashes(2, "1.5.0")) << what;
            const std::string log = log_without_times(host.event_log());
            EXPECT_EQ(count_of(log, kSuccessEvent), 4) << what << log;
            EXPECT_EQ(count_of(log, kError), 0) << what << log;
            EXPECT_EQ(log.find("Run stopped"), std::string::npos) << what << log;
        }
    }
}

// SIGKILL during a write (OOM killer, `timeout -s KILL`): the tool goes on
// writing, and holds the run lock until it has ended, so a second run does
// not write the same adapter at once.
TEST(HostileProcess, KilledDuringAWriteKeepsTheLock) {
    simhost::Host host;
    two_adapters(host);
    host.set_flash_signal(0, SIGKILL, true);
    host.set_flash_delay(0, 3000);
    auto killed = host.run({"-y"});
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;

    fs::remove(host.workdir() / "dediv_ZED.log");
    const int queries = host.version_queries();
    auto second = host.run({"-y"});
    EXPECT_EQ(second.status, 2) << second.out << second.err;
    EXPECT_EQ(host.version_queries(), queries);
    EXPECT_EQ(log_without_times(host.event_log()),
              event(kError, "Another run holds the run lock /run/qelvex.lock; nothing was probed or flashed\n"));

    // The orphaned tool finishes its write, and only then is the lock free.
    EXPECT_TRUE(wait_for_free_lock(host));
    EXPECT_EQ(host.flash_calls(), Calls{flash_call(address_of(1), "-o", image_of("1.4.0", "rom"))});
    kill_leftovers(host.workdir());
}

// The second write cannot start, or a write fails: the reason is logged
// right after "Firmware Upgrade failed", naming the adapter and the image,
// and a command that never ran is not shown as executed.
TEST(HostileProcess, FailedWriteNamesAdapterImageAndReason) {
    struct Case {
        const char* what;
        std::string action;  // done by the tool during the first write
        std::vector<int> statuses;
        int crash = -1;
        std::string events;       // after the first adapter's first write
        Calls calls;              // of the first adapter
        bool second_shown;        // the second write of adapter 1 is shown as executed
    };
    const std::string rom = image_of("1.4.0", "rom"), bin = image_of("1.4.0", "bin");
    const Calls first_only = {flash_call(address_of(1), "-o", rom)};
    const Case cases[] = {
        {"second image removed", "remove nic_fw/" + bin, {}, -1,
         write_failed(1, bin, "the image does not exist"), first_only, false},
        {"second image replaced", "replace nic_fw/" + bin, {}, -1,
         write_failed(1, bin, "the image was replaced or changed since it was checked"), first_only, false},
        {"second write exits 5", "", {0, 5}, -1, write_failed(1, bin, "zer1_azevi exited with status 5"),
         flashes(1, "1.4.0"), true},
        {"first write exits 3", "", {3}, -1,
         write_failed(1, rom, "zer1_azevi exited with status 3; the second image was not written"), first_only,
         false},
        {"second write killed", "", {}, 1, write_failed(1, bin, "zer1_azevi was ended by signal 9 (Killed)"),
         flashes(1, "1.4.0"), true},
    };
    for (const std::string mode : {"-y", "-su"}) {
        for (const Case& c : cases) {
            const std::string what = mode + " " + c.what;
            simhost::Host host;
            two_adapters(host);
            const auto words = mode_words(host, mode);
            if (!c.action.empty()) host.set_flash_action(0, c.action);
            if (!c.statuses.empty()) host.set_flash_statuses(c.statuses);
            if (c.crash >= 0) host.set_flash_crash(c.crash);
            auto r = host.run(words);
            EXPECT_EQ(r.status, 2) << what << r.out << r.err;
            EXPECT_EQ(host.flash_calls(), c.calls + flashes(2, "1.5.0")) << what;
            const std::string log = log_without_times(host.event_log());
            EXPECT_EQ(count_of(log, c.events), 1) << what << log;
            EXPECT_EQ(count_of(log, kFailedEvent), 1) << what << log;
            EXPECT_EQ(count_of(r.out, command_line(1, "-w -b", bin)), c.second_shown ? 1 : 0) << what << r.out;
        }
    }
}

// The tool loses its run bit during the first write: the second write is
// not started nor shown, and neither is any write of the next adapter.
TEST(HostileProcess, ToolLosesItsRunBit) {
    simhost::Host host;
    two_adapters(host);
    host.set_flash_action(0, "unexec");
    auto r = host.run({"-y"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(host.flash_calls(), Calls{flash_call(address_of(1), "-o", image_of("1.4.0", "rom"))});
    const std::string log = log_without_times(host.event_log());
    const std::string denied = "zer1_azevi could not be started: Permission denied";
    EXPECT_EQ(count_of(log, write_failed(1, image_of("1.4.0", "bin"), denied)), 1) << log;
    EXPECT_EQ(count_of(log, write_failed(2, image_of("1.5.0", "rom"), denied + "; the second image was not written")),
              1)
        << log;
    EXPECT_EQ(count_of(r.out, "Command Executed"), 1) << r.out;
    EXPECT_TRUE(r.out.ends_with(kWithErrors)) << r.out;
}

// ---- The run lock ------------------------------------------------------------------

// Whatever stands at the lock path, a flashing run that cannot have the
// lock refuses: status 2, an error event, nothing probed or flashed, and it
// never hangs.
TEST(HostileProcess, RunLockThatCannotBeHadRefusesTheRun) {
    struct Case {
        const char* what;
        std::string reason;
        void (*plant)(const fs::path&);
    };
    const Case cases[] = {
        {"a directory", "Is a directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"a FIFO", "not a regular file", [](const fs::path& p) { ::mkfifo(p.c_str(), 0666); }},
        {"a link", "Too many levels of symbolic links",
         [](const fs::path& p) {
             std::ofstream(p.string() + ".target") << "";
             fs::create_symlink(p.string() + ".target", p);
         }},
        {"a file of another user", "not owned by root",
         [](const fs::path& p) {
             std::ofstream(p) << "";
             EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }},
    };
    for (const Case& c : cases) {
        for (const std::string mode : {"-y", "-s"}) {
            const std::string what = mode + " " + c.what;
            simhost::Host host;
            two_adapters(host);
            c.plant(lock_path(host));
            auto r = host.run({mode}, std::nullopt, 30);
            EXPECT_EQ(r.status, 2) << what << r.out << r.err;
            EXPECT_EQ(host.version_queries(), 0) << what;
            EXPECT_TRUE(host.flash_calls().empty()) << what;
            EXPECT_EQ(log_without_times(host.event_log()),
                      event(kError, "Cannot take the run lock /run/qelvex.lock (" + c.reason +
                                        "); nothing was probed or flashed\n"))
                << what;
            EXPECT_EQ(after_banner(r.out), mode == "-s" ? "" :
                      "\nCannot take the run lock /run/qelvex.lock (" + c.reason + "); nothing was done. \n")
                << what;
        }
    }
    // A lock file made by a run is root's, mode 0600.
    simhost::Host host;
    two_adapters(host);
    EXPECT_EQ(host.run({"-y"}).status, 0);
    struct stat sb {};
    ASSERT_EQ(::lstat(lock_path(host).c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    EXPECT_EQ(sb.st_uid, 0u);
}

// ---- Signals -------------------------------------------------------------------------

// A stop signal during a write whose tool then fails: the failure and the
// stop are both logged, and the failure decides the status.
TEST(HostileProcess, FailedWriteOutranksAStop) {
    for (const std::string mode : {"-y", "-su"}) {
        simhost::Host host;
        two_adapters(host);
        const auto words = mode_words(host, mode);
        host.set_flash_signal(0, SIGTERM, true);
        host.set_flash_statuses({4});
        auto r = host.run(words);
        EXPECT_EQ(r.status, 2) << mode << r.out << r.err;
        EXPECT_EQ(host.flash_calls(), Calls{flash_call(address_of(1), "-o", image_of("1.4.0", "rom"))}) << mode;
        const std::string log = log_without_times(host.event_log());
        EXPECT_EQ(count_of(log, write_failed(1, image_of("1.4.0", "rom"),
                                             "zer1_azevi exited with status 4; the second image was not written")),
                  1)
            << mode << log;
        EXPECT_TRUE(log.ends_with(
            event(kWarning, "Run stopped by SIGTERM after the writes of 0000:81:00.0; 1 adapter left untouched\n")))
            << mode << log;
    }
}

// ---- Probes ----------------------------------------------------------------------------

// Nothing a probe started is left running when qelvex ends: not when the
// probe is given up, not when it ended well, not when qelvex is stopped by
// a signal during it, even when the helper left the probe's process group
// and session with setsid.
TEST(HostileProcess, ProbeHelpersDoNotOutliveQelvex) {
    const std::string helper = "setsid sleep 600 </dev/null >/dev/null 2>&1 &\n";
    struct Case {
        const char* what;
        std::string lspci_tail;
        int status;
    };
    const Case cases[] = {
        {"probe given up", "sleep 600\n", 2},
        {"probe ends well", "exec /usr/bin/lspci \"$@\"\n", 0},
        {"qelvex stopped during the probe", "kill -INT $PPID\nsleep 600\n", 128 + SIGINT},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        make_host(host, {0x1234}, "1.2.3", {entry("1234", "1.4.0")});
        host.set_sbin_lspci("#!/bin/sh\n" + helper + c.lspci_tail);
        host.set_env("QELVEX_TESTING_PROBE_LIMIT", "1");
        auto r = host.run({"-y"}, std::nullopt, 30);
        EXPECT_EQ(r.status, c.status) << c.what << r.out << r.err;
        EXPECT_EQ(processes_in(host.workdir()).size(), 0u) << c.what;
        kill_leftovers(host.workdir());
    }
}

// The version query names no adapter: once it has timed out, the run's
// other adapters count as not probed with the same error lines, without
// asking again.
TEST(HostileProcess, HungVersionQueryIsAskedOnce) {
    simhost::Host host;
    make_host(host, {0x1234, 0x1234, 0x1234}, "1.2.3", {entry("1234", "1.4.0")});
    host.set_version_hang();
    host.set_env("QELVEX_TESTING_PROBE_LIMIT", "1");
    auto r = host.run({"-y"}, std::nullopt, 30);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with(kNotComplete)) << r.out;
    EXPECT_EQ(host.version_queries(), 1);
    const std::string errors = host.error_list();
    EXPECT_EQ(count_of(errors, "\n\nFWUPG_ERROR: firmware version query timed out after 1 s and was stopped\n"
                               "dediv_ZED,1225\n\n"),
              3)
        << errors;
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(count_of(errors, "Sub device ID or FW_Version is not found for " + address_of(n)), 1) << errors;
    EXPECT_TRUE(host.flash_calls().empty());
}

}  // namespace
