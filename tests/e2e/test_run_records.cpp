// Every run leaves its record: runs that end early (a refused bundle, no
// catalog), the reboot-required marker as soon as an adapter is written, a
// history damaged by NUL bytes or by millions of empty lines, a history
// qelvex would not write to, an adapter left half-written, and the record of
// each discovery, which qelvex-status takes its report from.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kit/publisher.h"
#include "test_history_common.h"
#include "test_upgrade_common.h"
#include "test_util.h"

using namespace history_test;
using namespace upgrade_test;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

simhost::RunResult status(simhost::Host& host, std::vector<std::string> args = {}) {
    args.insert(args.begin(), "qelvex-status");
    return host.run_program(QELVEX_STATUS_BIN, args);
}

std::string last_line(const std::string& out) {
    const std::size_t end = out.size() && out.back() == '\n' ? out.size() - 1 : out.size();
    const std::size_t start = out.rfind('\n', end - 1);
    return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// Signs the host's bundle with a new publisher key that the host trusts.
void sign_and_trust(simhost::Host& host, const std::vector<std::string>& listed) {
    const simhost::Publisher publisher(host.root() / "publisher");
    simhost::Publisher::write_sums(host.workdir() / "nic_fw", listed);
    publisher.sign(host.workdir() / "nic_fw");
    fs::create_directories(host.config_dir() / "trusted-keys.d");
    fs::copy_file(publisher.public_key(), host.config_dir() / "trusted-keys.d/publisher.pub");
}

const std::vector<std::string> kSigned = {"NICFWData.xml", "zer1_azevi", "zaz_1_4_0.rom", "zaz_1_4_0.bin"};

}  // namespace

// Item 1: a bundle refused before an adapter's first write, after another
// adapter was written, ends the run with its records: the adapter failed
// (nothing written), the run record with exit status and stop reason, the
// "Firmware Upgrade failed" event. (Between an adapter's two writes nothing
// of the bundle is read any more: both images are proven before the first.)
TEST(RunRecords, RefusedBundleBeforeAnAdaptersWritesLeavesTheRunRecord) {
    simhost::Host host;
    make_host(host, {0x1234, 0x5678}, "1.2.3", {entry("1.4.0"), entry("5678", "2.0.0")});
    sign_and_trust(host, {"NICFWData.xml", "zer1_azevi", "zaz_1_4_0.rom", "zaz_1_4_0.bin", "zaz_2_0_0.rom",
                          "zaz_2_0_0.bin"});
    host.set_flash_action(0, "replace nic_fw/zaz_2_0_0.rom");
    const auto r = host.run({"-s"});
    ASSERT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(host.flash_calls(), flashes(1, "1.4.0"));

    const auto records = history_of(host);
    const auto adapters = of_kind(records, "adapter");
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].at("result"), "flashed");
    EXPECT_EQ(adapters[1].at("result"), "failed");
    EXPECT_EQ(adapters[1].at("tool_status"), Json::array());
    const std::string reason = adapters[1].at("reason");
    EXPECT_EQ(reason.rfind("bundle refused (hash-mismatch): nic_fw/zaz_2_0_0.rom: ", 0), 0u) << reason;
    EXPECT_TRUE(reason.ends_with("; nothing was written")) << reason;
    const auto runs = of_kind(records, "run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].at("exit_status"), 2);
    EXPECT_EQ(runs[0].at("stop_reason").get<std::string>().rfind("bundle refused (hash-mismatch): ", 0), 0u);
    EXPECT_NE(log_without_times(host.event_log()).find(kError + " [T] Firmware Upgrade failed\n bundle refused (hash-mismatch)"),
              std::string::npos)
        << host.event_log();
    EXPECT_TRUE(fs::exists(host.run_dir() / "reboot-required"));

    const auto s = status(host);
    EXPECT_EQ(s.status, 2);
    EXPECT_NE(s.out.find("1 failed\n"), std::string::npos) << s.out;
    EXPECT_EQ(s.out.find("did not finish"), std::string::npos) << s.out;
}

// Item 1: a flashing run without a catalog, and one whose event log cannot
// be opened, end with their run record.
TEST(RunRecords, RunThatCannotStartLeavesItsRecord) {
    simhost::Host host;
    make_host(host, {0x1234}, "1.2.3", {entry("1.4.0")});
    host.remove_catalog();
    ASSERT_EQ(host.run({"-s"}).status, 1);
    auto runs = of_kind(history_of(host), "run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].at("exit_status"), 1);
    EXPECT_EQ(runs[0].at("stop_reason"), "the catalog nic_fw/NICFWData.xml could not be read");
    const auto s = status(host);
    EXPECT_EQ(s.out.find("did not finish"), std::string::npos) << s.out;

    simhost::Host no_log;
    make_host(no_log, {0x1234}, "1.2.3", {entry("1.4.0")});
    fs::create_directory(no_log.workdir() / "dediv_ZED.log");  // cannot be opened for appending
    ASSERT_EQ(no_log.run({"-s"}).status, 1);
    runs = of_kind(history_of(no_log), "run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].at("stop_reason").get<std::string>().rfind("the event log dediv_ZED.log could not be opened", 0), 0u);
}

// Item 2: the marker is set as soon as an adapter's second write succeeded:
// a bundle refused at the next adapter, a stop signal before its question,
// or a SIGKILL during its write,
// still leaves it.
TEST(RunRecords, RebootMarkerRightAfterTheAdaptersWrites) {
    simhost::Host refused;
    make_host(refused, {0x1234, 0x5678}, "1.2.3", {entry("1.4.0"), entry("5678", "2.0.0")});
    sign_and_trust(refused, {"NICFWData.xml", "zer1_azevi", "zaz_1_4_0.rom", "zaz_1_4_0.bin", "zaz_2_0_0.rom",
                             "zaz_2_0_0.bin"});
    refused.set_flash_action(1, "replace nic_fw/zaz_2_0_0.bin");
    EXPECT_EQ(refused.run({"-s"}).status, 2);
    EXPECT_EQ(refused.flash_calls(), flashes(1, "1.4.0"));
    EXPECT_EQ(testutil::slurp(refused.run_dir() / "reboot-required"), "*** System restart required ***\n");
    EXPECT_EQ(testutil::slurp(refused.run_dir() / "reboot-required.pkgs"), "qelvex\n");

    // Ctrl-C during adapter 1's last write of an interactive run: the write
    // ends, the run stops before adapter 2's question, the marker stays.
    simhost::Host stopped;
    make_host(stopped, {0x1234, 0x1234}, "1.2.3", {entry("1.4.0")});
    stopped.set_flash_signal(1, SIGINT, true);
    EXPECT_EQ(stopped.run({}, "y\ny\n").status, 3);  // stopped after writes
    EXPECT_EQ(stopped.flash_calls(), flashes(1, "1.4.0"));
    EXPECT_TRUE(fs::exists(stopped.run_dir() / "reboot-required"));

    simhost::Host killed;
    make_host(killed, {0x1234, 0x1234}, "1.2.3", {entry("1.4.0")});
    killed.set_flash_signal(2, SIGKILL, true);  // qelvex dies in adapter 2's first write
    EXPECT_EQ(killed.run({"-s"}).status, 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(killed.run_dir() / "reboot-required"));
}

// A stop signal at a question (adapter 1 written, adapter 2 asked about)
// ends the run with its closing record and stop reason, then qelvex by the
// signal, as a shell sees it (130).
TEST(RunRecords, StopSignalAtAQuestionClosesTheRun) {
    simhost::Host host;
    make_host(host, {0x1234, 0x1234}, "1.2.3", {entry("1.4.0")});
    const fs::path fifo = host.root() / "answers";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int answers = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // never at its end
    ASSERT_GE(answers, 0);
    ASSERT_EQ(::write(answers, "y\n", 2), 2);
    host.set_stdin_path(fifo);
    std::thread stopper([&] {
        // After adapter 1's two writes, qelvex waits at adapter 2's question.
        for (int i = 0; i < 2000 && host.flash_calls().size() < 2; ++i) ::usleep(10000);
        ::usleep(300000);
        const pid_t qelvex = std::atoi(testutil::slurp(host.tool_state() / "fake_parent").c_str());
        if (qelvex > 1) ::kill(qelvex, SIGINT);
    });
    const auto r = host.run({}, std::nullopt, 30);
    stopper.join();
    host.set_stdin_path(std::nullopt);
    ::close(answers);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.out << r.err;
    EXPECT_EQ(host.flash_calls(), flashes(1, "1.4.0"));

    const auto records = history_of(host);
    const auto runs = of_kind(records, "run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].at("exit_status"), 128 + SIGINT);
    EXPECT_EQ(runs[0].at("stop_reason"), "stopped by SIGINT");
    const auto adapters = of_kind(records, "adapter");
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].at("result"), "flashed");
    EXPECT_EQ(adapters[1].at("result"), "stopped");
    EXPECT_EQ(adapters[1].at("reason"), "not reached: stopped by SIGINT");
    EXPECT_NE(log_without_times(host.event_log())
                  .find(kWarning + " [T] Run stopped by SIGINT before the writes of " + address_of(2) +
                        "; 1 adapter left untouched\n"),
              std::string::npos)
        << host.event_log();
    EXPECT_TRUE(fs::exists(host.run_dir() / "reboot-required"));
    const auto s = status(host);
    EXPECT_EQ(s.out.find("did not finish"), std::string::npos) << s.out;
}

// Item 3: a line cut by a crash and padded with NUL bytes damages only
// itself: the unfinished run after it is still seen.
TEST(RunRecords, NulPaddedLineDamagesOnlyItself) {
    simhost::Host host;
    fs::create_directories(host.state_dir());
    const std::string start =
        R"({"record":"run-start","v":1,"run_id":"r2","start":"2026-12-13T01:00:00+00:00","boot_id":"b","mode":"silent","version":"1.8.1","cwd":"/srv"})";
    std::ofstream(host.state_dir() / "history.jsonl", std::ios::binary)
        << R"({"record":"run","v":1,"run_id":"r1",)" << std::string(4096, '\0') << "\n" << start << "\n";
    const auto s = status(host);
    EXPECT_EQ(s.status, 2) << s.out;
    EXPECT_EQ(last_line(s.out),
              "The last run (started 2026-12-13T01:00:00+00:00) did not finish: check dediv_ZED.log in /srv before "
              "flashing again.");
    EXPECT_EQ(s.err, "qelvex-status: warning: /var/lib/qelvex/history.jsonl:1: damaged history record skipped (holds a "
                     "NUL byte)\n");
}

// Item 4: qelvex-status applies qelvex's own rules to the history: one that
// qelvex refuses to write is not read, and the status says why (exit 4).
TEST(RunRecords, StatusRefusesTheHistoryQelvexRefuses) {
    struct Case {
        const char* what;
        void (*make)(simhost::Host&);
        std::string err;
    };
    const Case cases[] = {
        {"a link to a user's file",
         [](simhost::Host& h) {
             h.write_file("users_file", "");
             fs::create_symlink(h.workdir() / "users_file", h.state_dir() / "history.jsonl");
         },
         "qelvex-status: cannot tell: the history file /var/lib/qelvex/history.jsonl is not a regular file owned by "
         "root; not used\n"},
        {"another owner",
         [](simhost::Host& h) {
             std::ofstream(h.state_dir() / "history.jsonl") << "";
             ASSERT_EQ(::chown((h.state_dir() / "history.jsonl").c_str(), 65534, 65534), 0);
         },
         "qelvex-status: cannot tell: the history file /var/lib/qelvex/history.jsonl is not a regular file owned by "
         "root; not used\n"},
        {"a directory others may write",
         [](simhost::Host& h) { fs::permissions(h.state_dir(), fs::perms(0777)); },
         "qelvex-status: cannot tell: the history directory /var/lib/qelvex is not a directory owned by root and "
         "closed to others\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        simhost::Host host;
        make_host(host, {0x1234}, "1.2.3", {entry("1.4.0")});
        fs::create_directories(host.state_dir());
        fs::permissions(host.state_dir(), fs::perms(0700));
        c.make(host);
        ASSERT_EQ(host.run({"-s"}).status, 0);  // flashes, and logs that the history is not used
        EXPECT_NE(host.event_log().find("Run history: "), std::string::npos);
        const auto s = status(host);
        EXPECT_EQ(s.status, 4) << s.out;
        EXPECT_EQ(s.out, "");
        EXPECT_EQ(s.err, c.err);
    }
}

// Item 5: four mebibytes of damaged lines cost one warning line.
TEST(RunRecords, MillionsOfDamagedLinesOneWarning) {
    simhost::Host host;
    fs::create_directories(host.state_dir());
    std::ofstream(host.state_dir() / "history.jsonl", std::ios::binary) << std::string(4u << 20, '\n');
    const auto s = status(host, {"--json"});
    EXPECT_EQ(s.status, 3);
    EXPECT_EQ(s.err,
              "qelvex-status: warning: 4194304 damaged history records skipped, the first at "
              "/var/lib/qelvex/history.jsonl:1 (empty), /var/lib/qelvex/history.jsonl:2 (empty), "
              "/var/lib/qelvex/history.jsonl:3 (empty), /var/lib/qelvex/history.jsonl:4 (empty), "
              "/var/lib/qelvex/history.jsonl:5 (empty)\n");
    EXPECT_EQ(Json::parse(s.out).at("damaged_records"), 4u << 20);
}

// Item 7: an adapter flashed earlier in this boot whose next write failed
// is not "pending": what it holds is unknown, and it is to be flashed again
// before a reboot.
TEST(RunRecords, HalfWrittenAdapterIsNotPending) {
    simhost::Host host;
    make_host(host, {0x1234}, "1.2.3", {entry("1.4.0")});
    ASSERT_EQ(host.run({"-s"}).status, 0);
    host.set_flash_statuses({0, 0, 0, 5});  // the second write of the next flash fails
    ASSERT_EQ(host.run({"-s"}).status, 2);
    const auto s = status(host);
    EXPECT_EQ(s.status, 2);
    EXPECT_NE(s.out.find("0000:81:00.0  ZAZ azevodu  1.2.3    1.4.0    failed       no              unknown\n"),
              std::string::npos)
        << s.out;
    EXPECT_NE(s.out.find("0000:81:00.0: a write failed after firmware was written to it in this boot; what it holds is "
                         "unknown: flash it again before a reboot\n"),
              std::string::npos)
        << s.out;
    const Json j = Json::parse(status(host, {"--json"}).out);
    EXPECT_EQ(j.at("reboot_pending"), false);
    EXPECT_EQ(j.at("adapters")[0].at("reboot_pending"), false);
    EXPECT_EQ(j.at("adapters")[0].at("flash_again"), true);
    EXPECT_TRUE(j.at("adapters")[0].at("activation").is_null());
}

// Item 8: every discovery leaves its record, a failed one with its reason
// and an error event; qelvex-status reads the newest successful one's report
// and fails on the failed one.
TEST(RunRecords, EveryDiscoveryLeavesItsRecord) {
    simhost::Host host;
    make_host(host, {0x1234}, "1.2.3", {entry("1.4.0")});
    ASSERT_EQ(host.run({"-d", "first.xml"}).status, 0);
    host.set_version_output("no version here\n");  // nothing can be probed now
    ASSERT_EQ(host.run({"-d", "second.xml"}).status, 2);
    const auto records = of_kind(history_of(host), "discovery");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("exit_status"), 0);
    EXPECT_EQ(records[0].at("report"), (host.workdir() / "first.xml").string());
    EXPECT_TRUE(records[0].at("reason").is_null());
    EXPECT_EQ(records[1].at("exit_status"), 2);
    EXPECT_TRUE(records[1].at("report").is_null());
    EXPECT_EQ(records[1].at("reason"), "no Dediv adapter could be probed");
    EXPECT_NE(log_without_times(host.event_log())
                  .find(event(kError, "Discovery report not written: no Dediv adapter could be probed\n")),
              std::string::npos)
        << host.event_log();

    const auto s = status(host, {"--json"});
    EXPECT_EQ(s.status, 2) << s.out << s.err;
    const Json j = Json::parse(s.out);
    EXPECT_EQ(j.at("message").get<std::string>().rfind("The last discovery (", 0), 0u) << s.out;
    EXPECT_EQ(j.at("discovery_failed"), true);
    EXPECT_EQ(j.at("report"), (host.workdir() / "first.xml").string());
    EXPECT_EQ(j.at("adapters")[0].at("update_available"), true);
    EXPECT_EQ(j.at("last_discovery").at("exit_status"), 2);
}

// A discovery that finds no Dediv adapter records why: a bus without any
// fabric-class device, or fabric adapters of other makers only. Either way
// qelvex-status sees a host without adapters, not a failed discovery.
TEST(RunRecords, NoAdapterReasons) {
    struct Case {
        const char* what;
        bool other_maker;  // a fabric adapter of another maker on the bus
        const char* reason;
    };
    const Case cases[] = {
        {"no fabric device", false, "no fabric adapter found"},
        {"another maker's adapter", true, "no Dediv adapter found"},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        if (c.other_maker) host.add_device({address_of(1), 0x1BAD, 0x0001, 0x1BAD, 0x0001});
        host.set_catalog(catalog_of({entry("1.4.0")}));
        ASSERT_EQ(host.run({"-d", "none.xml"}).status, 2) << c.what;
        const auto records = of_kind(history_of(host), "discovery");
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0].at("reason"), c.reason) << c.what;
        EXPECT_NE(log_without_times(host.event_log())
                      .find(event(kError, std::string("Discovery report not written: ") + c.reason + "\n")),
                  std::string::npos)
            << c.what << host.event_log();
        const auto s = status(host, {"--json"});
        const Json j = Json::parse(s.out);
        EXPECT_EQ(j.at("no_adapter"), true) << c.what << s.out;
        EXPECT_EQ(j.at("discovery_failed"), false) << c.what << s.out;
    }
}
