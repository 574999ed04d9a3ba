// The run history written by qelvex on the simulated host (its own
// /var/lib/qelvex and /run): the records of flashing runs that flash, fail,
// are stopped, killed or declined, the reboot-required marker, a damaged and
// an oversized history, a history that cannot be used; and qelvex-status's
// verdict on each.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "test_history_common.h"
#include "test_upgrade_common.h"
#include "test_util.h"

using namespace history_test;
using namespace upgrade_test;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// sha256sum of the kit's image files ("image\n").
const std::string kImageSha = "254eddf15d9534e3b20c55469077aa2f24f167aa4b897a36381d3e251e4829c2";

struct Status {
    int status;
    Json json;
    std::string err;
};
Status status_of(simhost::Host& host) {
    const auto r = host.run_program(QELVEX_STATUS_BIN, {"qelvex-status", "--json"});
    return {r.status, Json::parse(r.out), r.err};
}

// The result and tool statuses of each adapter record, in order.
std::vector<std::string> results(const std::vector<Json>& records) {
    std::vector<std::string> out;
    for (const Json& a : of_kind(records, "adapter")) {
        std::string s = a.at("address").get<std::string>() + " " + a.at("result").get<std::string>();
        for (const Json& t : a.at("tool_status")) s += " " + std::to_string(t.get<int>());
        out.push_back(s);
    }
    return out;
}

}  // namespace

TEST(RunHistory, TwoAdaptersFlashed) {
    simhost::Host host;
    make_host(host, {0x1234, 0x1234}, "1.2.3", {entry("1.4.0"), entry("1.3.0")});
    const auto run = host.run({"-s"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const auto records = history_of(host);
    ASSERT_EQ(records.size(), 4u);
    const Json& start = records[0];
    EXPECT_EQ(start.at("record"), "run-start");
    EXPECT_EQ(start.at("mode"), "silent");
    EXPECT_EQ(start.at("cwd"), host.workdir().string());
    EXPECT_EQ(results(records), (std::vector<std::string>{"0000:81:00.0 flashed 0 0", "0000:82:00.0 flashed 0 0"}));
    const Json& a = records[1];
    EXPECT_EQ(a.at("run_id"), start.at("run_id"));
    EXPECT_EQ(a.at("product"), "ZAZ azevodu");
    EXPECT_EQ(a.at("running_version"), "1.2.3");
    EXPECT_EQ(a.at("offered_version"), "1.4.0");
    EXPECT_EQ(a.at("chosen_version"), "1.4.0");
    EXPECT_EQ(a.at("ids"), (Json{{"vendor", "DED1"}, {"device", "1234"}, {"subsystem_vendor", "DED1"},
                                 {"subsystem_device", "ABCD"}, {"device_type", "abcd"}}));
    EXPECT_EQ(a.at("images"), (Json{{{"name", "zaz_1_4_0.rom"}, {"sha256", kImageSha}},
                                    {{"name", "zaz_1_4_0.bin"}, {"sha256", kImageSha}}}));
    const Json& end = records[3];
    EXPECT_EQ(end.at("record"), "run");
    EXPECT_EQ(end.at("exit_status"), 0);
    EXPECT_TRUE(end.at("stop_reason").is_null());
    EXPECT_EQ(end.at("adapters").at("flashed"), 2);
    EXPECT_EQ(end.at("boot_id"), start.at("boot_id"));

    EXPECT_EQ(testutil::slurp(host.run_dir() / "reboot-required"), "*** System restart required ***\n");
    EXPECT_EQ(testutil::slurp(host.run_dir() / "reboot-required.pkgs"), "qelvex\n");
    struct stat st{};
    ASSERT_EQ(::stat((host.state_dir() / "history.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second run adds its records and names qelvex no second time.
    ASSERT_EQ(host.run({"-s", "-f"}).status, 0);
    EXPECT_EQ(history_of(host).size(), 8u);
    EXPECT_EQ(history_of(host)[4].at("mode"), "silent-force");
    EXPECT_EQ(testutil::slurp(host.run_dir() / "reboot-required.pkgs"), "qelvex\n");

    const Status s = status_of(host);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.json.at("reboot_pending"), true);
    EXPECT_EQ(s.json.at("adapters").size(), 2u);
    EXPECT_EQ(s.json.at("message"), "Reboot required: new firmware on 2 adapters loads at the next boot.");
}

TEST(RunHistory, SecondAdapterFails) {
    simhost::Host host;
    make_host(host, {0x1234, 0x1234}, "1.2.3", {entry("1.4.0")});
    host.set_flash_statuses({0, 0, 0, 3});
    ASSERT_EQ(host.run({"-y"}).status, 2);

    const auto records = history_of(host);
    EXPECT_EQ(records[0].at("mode"), "assume-yes");
    EXPECT_EQ(results(records), (std::vector<std::string>{"0000:81:00.0 flashed 0 0", "0000:82:00.0 failed 0 3"}));
    const Json failed = of_kind(records, "adapter")[1];
    EXPECT_EQ(failed.at("reason"), "write of ./nic_fw/zaz_1_4_0.bin failed: zer1_azevi exited with status 3") << failed;
    EXPECT_EQ(of_kind(records, "run")[0].at("exit_status"), 2);
    EXPECT_TRUE(fs::exists(host.run_dir() / "reboot-required"));

    const Status s = status_of(host);
    EXPECT_EQ(s.status, 2);
    EXPECT_EQ(s.json.at("last_run").at("failed"), (Json{"0000:82:00.0"}));
    EXPECT_EQ(s.json.at("adapters")[0].at("reboot_pending"), true);
    EXPECT_EQ(s.json.at("adapters")[1].at("reboot_pending"), false);
}

// A stop signal during the first adapter's writes: that adapter is written
// whole, the next one is recorded as stopped, the run with its stop reason.
// A SIGKILL leaves a start without an end: a run that could not finish.
TEST(RunHistory, StoppedBySignalAndKilled) {
    simhost::Host host;
    make_host(host, {0x1234, 0x1234}, "1.2.3", {entry("1.4.0")});
    host.set_flash_signal(0, SIGTERM, true);
    ASSERT_EQ(host.run({"-s"}).status, 3);
    auto records = history_of(host);
    EXPECT_EQ(results(records), (std::vector<std::string>{"0000:81:00.0 flashed 0 0", "0000:82:00.0 stopped"}));
    EXPECT_EQ(of_kind(records, "adapter")[1].at("reason"), "not reached: stopped by SIGTERM");
    EXPECT_EQ(of_kind(records, "run")[0].at("stop_reason"), "stopped by SIGTERM");
    EXPECT_EQ(of_kind(records, "run")[0].at("exit_status"), 3);
    Status s = status_of(host);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.json.at("last_run").at("stop_reason"), "stopped by SIGTERM");
    EXPECT_EQ(s.json.at("last_run").at("adapters").at("stopped"), 1);

    simhost::Host killed;
    make_host(killed, {0x1234, 0x1234}, "1.2.3", {entry("1.4.0")});
    killed.set_flash_signal(2, SIGKILL, true);
    EXPECT_EQ(killed.run({"-s"}).status, 128 + SIGKILL);
    records = history_of(killed);
    EXPECT_EQ(results(records), (std::vector<std::string>{"0000:81:00.0 flashed 0 0"}));
    EXPECT_TRUE(of_kind(records, "run").empty());
    s = status_of(killed);
    EXPECT_EQ(s.status, 2);
    EXPECT_EQ(s.json.at("last_run").at("finished"), false);
    EXPECT_TRUE(s.json.at("last_run").at("exit_status").is_null());
    EXPECT_EQ(s.json.at("message").get<std::string>().rfind("The last run (started ", 0), 0u);
}

// The operator's answers: no, then quit.
TEST(RunHistory, DeclinedAndQuit) {
    simhost::Host host;
    make_host(host, {0x1234, 0x1234, 0x1234}, "1.2.3", {entry("1.4.0")});
    ASSERT_EQ(host.run({}, "n\nq\n").status, 3);
    const auto records = history_of(host);
    EXPECT_EQ(records[0].at("mode"), "interactive");
    EXPECT_EQ(results(records), (std::vector<std::string>{"0000:81:00.0 declined", "0000:82:00.0 stopped",
                                                          "0000:83:00.0 stopped"}));
    EXPECT_EQ(of_kind(records, "adapter")[0].at("reason"), "the operator answered no");
    EXPECT_EQ(of_kind(records, "run")[0].at("stop_reason"), "the operator quit");
    EXPECT_FALSE(fs::exists(host.run_dir() / "reboot-required"));
    const Status s = status_of(host);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.json.at("adapters")[0].at("last_result"), "declined");
}

// The deferred update records what the report asked and what was written.
TEST(RunHistory, DeferredUpdate) {
    simhost::Host host;
    make_host(host, {0x1234}, "1.2.3", {entry("1.4.0")});
    ASSERT_EQ(host.run({"-d"}).status, 0);
    ASSERT_EQ(history_of(host).size(), 1u);  // the discovery's record only: it is no flashing run
    ASSERT_EQ(host.run({"-su", "nicdiscovery.xml"}).status, 0);
    const auto records = history_of(host);
    EXPECT_EQ(records[0].at("record"), "discovery");
    EXPECT_EQ(records[1].at("mode"), "silent-update");
    EXPECT_EQ(results(records), (std::vector<std::string>{"0000:81:00.0 flashed 0 0"}));
    EXPECT_EQ(records[2].at("offered_version"), "1.4.0");
    EXPECT_EQ(records[2].at("chosen_version"), "1.4.0");
    EXPECT_EQ(status_of(host).status, 1);
}

// A damaged line (cut short, without its newline) is skipped by the reader
// and does not swallow the next run's first record.
TEST(RunHistory, DamagedLineIsSkipped) {
    simhost::Host host;
    make_host(host, {0x1234}, "1.2.3", {entry("1.4.0")});
    fs::create_directories(host.state_dir());
    std::ofstream(host.state_dir() / "history.jsonl") << "{\"record\":\"run-start\",\"run_id\":\"cut";
    ASSERT_EQ(host.run({"-s"}).status, 0);
    const auto r = host.run_program(QELVEX_STATUS_BIN, {"qelvex-status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qelvex-status: warning: /var/lib/qelvex/history.jsonl:1: damaged history record skipped (not JSON)\n");
    EXPECT_NE(r.out.find("0000:81:00.0  ZAZ azevodu  1.2.3    1.4.0    flashed      yes             pending-reboot\n"),
              std::string::npos)
        << r.out;
}

// Past 4 MiB the history moves to history.jsonl.1; qelvex-status reads both.
TEST(RunHistory, RotatesPastFourMebibytes) {
    simhost::Host host;
    make_host(host, {0x1234}, "1.2.3", {entry("1.4.0")});
    const std::string old_run =
        Json{{"record", "run-start"}, {"v", 1}, {"run_id", "old"}, {"start", "2026-01-01T00:00:00+00:00"},
             {"boot_id", "b"}, {"mode", "silent"}, {"version", "1.8.1"}, {"cwd", "/"}}
            .dump() +
        "\n";
    std::string big;
    while (big.size() + old_run.size() < 4u * 1024 * 1024) big += old_run;
    fs::create_directories(host.state_dir());
    std::ofstream(host.state_dir() / "history.jsonl") << big;

    ASSERT_EQ(host.run({"-s"}).status, 0);
    EXPECT_EQ(fs::file_size(host.state_dir() / "history.jsonl.1"), big.size());
    EXPECT_EQ(results(history_of(host)), (std::vector<std::string>{"0000:81:00.0 flashed 0 0"}));
    const Status s = status_of(host);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.json.at("last_run").at("finished"), true);
    EXPECT_EQ(s.err, "");
}

// A history that cannot be used is a warning; the run's outcome, console and
// the rest of its event log stay as they are.
TEST(RunHistory, UnusableHistoryIsAWarningOnly) {
    simhost::Host plain, refused;
    for (simhost::Host* host : {&plain, &refused}) make_host(*host, {0x1234}, "1.2.3", {entry("1.4.0")});
    fs::create_directories(refused.state_dir());
    fs::create_symlink("/etc/passwd", refused.state_dir() / "history.jsonl");

    const auto good = plain.run({"-y"});
    const auto bad = refused.run({"-y"});
    EXPECT_EQ(bad.status, good.status);
    static const std::regex error_list("/tmp/data[A-Za-z0-9]{6}");
    EXPECT_EQ(std::regex_replace(bad.out, error_list, "/tmp/dataXXXXXX"),
              std::regex_replace(good.out, error_list, "/tmp/dataXXXXXX"));
    EXPECT_EQ(bad.err, good.err);
    const std::string warning =
        event(kWarning, "Run history: cannot open the history file /var/lib/qelvex/history.jsonl: Too many levels of "
                        "symbolic links\n");
    // The warning comes once, when the history is first needed after the log is open.
    std::string refused_log = log_without_times(refused.event_log());
    const std::size_t at = refused_log.find(warning);
    ASSERT_NE(at, std::string::npos) << refused_log;
    refused_log.erase(at, warning.size());
    EXPECT_EQ(refused_log, log_without_times(plain.event_log()));
    EXPECT_TRUE(fs::exists(refused.run_dir() / "reboot-required"));
}
