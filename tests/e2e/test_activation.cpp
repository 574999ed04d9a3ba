// Activation after the reboot, on the simulated host with simulated reboots
// (a new boot id bound over /proc/sys/kernel/random/boot_id): the record
// that the first run probing the adapters after the reboot appends, and
// qelvex-status's states (pending-reboot, unverified, activated, failed),
// texts, exit statuses and metrics.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/owned_fd.h"
#include "test_history_common.h"
#include "test_upgrade_common.h"
#include "test_util.h"

using namespace history_test;
using namespace upgrade_test;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

const std::string kBootA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kBootB = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string kBootC = "cccccccc-0000-4000-8000-000000000003";

// One adapter running 1.2.3, the catalog offering 1.4.0, in boot A.
class Activation : public ::testing::Test {
protected:
    Activation() {
        make_host(host_, {0x1234}, "1.2.3", {entry("1.4.0")});
        host_.set_boot_id(kBootA);
    }
    // A reboot: a new boot id, and the adapter runs `running` from now on.
    void reboot(const std::string& boot_id, const std::string& running) {
        host_.set_boot_id(boot_id);
        host_.set_version_output("zer1_azevi EPROM tool\nLoader File Version: " + running + "\n");
    }
    std::vector<Json> activations() const { return of_kind(history_of(host_), "activation"); }
    std::string flash_run_id(std::size_t n = 0) const {
        std::vector<std::string> ids;
        for (const Json& j : of_kind(history_of(host_), "adapter"))
            if (j.at("result") == "flashed") ids.push_back(j.at("run_id"));
        return n < ids.size() ? ids[n] : "";
    }
    simhost::RunResult status(std::vector<std::string> args = {}) {
        args.insert(args.begin(), "qelvex-status");
        return host_.run_program(QELVEX_STATUS_BIN, args);
    }
    Json status_json() { return Json::parse(status({"--json"}).out); }
    std::string metrics() {
        const fs::path prom = host_.workdir() / "qelvex.prom";
        status({"--prometheus", prom.string()});
        return testutil::slurp(prom);
    }
    simhost::Host host_;
};

std::string last_line(const std::string& out) {
    const std::size_t end = out.size() - 1;
    return out.substr(out.rfind('\n', end - 1) + 1, end - out.rfind('\n', end - 1) - 1);
}

}  // namespace

TEST_F(Activation, PendingInTheBootOfTheFlashThenUnverified) {
    ASSERT_EQ(host_.run({"-s"}).status, 0);
    auto r = status();
    EXPECT_EQ(r.status, 1);
    Json j = status_json();
    EXPECT_EQ(j.at("adapters")[0].at("activation"), "pending-reboot");
    EXPECT_EQ(j.at("adapters")[0].at("expected_version"), "1.4.0");
    std::string m = metrics();
    EXPECT_NE(m.find("qelvex_adapter_activation_pending{address=\"0000:81:00.0\"} 1\n"), std::string::npos) << m;
    EXPECT_NE(m.find("qelvex_adapter_activation_failed{address=\"0000:81:00.0\"} 0\n"), std::string::npos) << m;

    // Rebooted, nothing probed the adapter since.
    reboot(kBootB, "1.4.0");
    r = status();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_line(r.out),
              "Not yet verified: firmware written before the last boot on 1 adapter; run qelvex -d to check that it runs.");
    j = status_json();
    EXPECT_EQ(j.at("adapters")[0].at("activation"), "unverified");
    EXPECT_EQ(j.at("adapters")[0].at("reboot_pending"), false);
    m = metrics();
    EXPECT_NE(m.find("qelvex_adapter_activation_pending{address=\"0000:81:00.0\"} 1\n"), std::string::npos) << m;
    EXPECT_TRUE(activations().empty());
}

TEST_F(Activation, ActivatedAfterTheReboot) {
    ASSERT_EQ(host_.run({"-s"}).status, 0);
    reboot(kBootB, "1.4.0");
    ASSERT_EQ(host_.run({"-d"}).status, 0);
    const auto records = activations();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("address"), "0000:81:00.0");
    EXPECT_EQ(records[0].at("expected_version"), "1.4.0");
    EXPECT_EQ(records[0].at("running_version"), "1.4.0");
    EXPECT_EQ(records[0].at("result"), "activated");
    EXPECT_EQ(records[0].at("boot_id"), kBootB);
    EXPECT_EQ(records[0].at("run_id"), flash_run_id());
    EXPECT_NE(log_without_times(host_.event_log()).find(event(kInfo, "Firmware 1.4.0 activated on 0000:81:00.0 after the reboot\n")),
              std::string::npos);

    const auto r = status();
    EXPECT_EQ(r.status, 0) << r.out;
    const Json j = status_json();
    EXPECT_EQ(j.at("adapters")[0].at("activation"), "activated");
    EXPECT_EQ(j.at("adapters")[0].at("running_version"), "1.4.0");
    EXPECT_EQ(j.at("adapters")[0].at("update_available"), false);
    const std::string m = metrics();
    EXPECT_NE(m.find("qelvex_adapter_activation_pending{address=\"0000:81:00.0\"} 0\n"), std::string::npos) << m;

    // Once settled, later probes add nothing.
    ASSERT_EQ(host_.run({"-c"}).status, 0);
    EXPECT_EQ(activations().size(), 1u);
}

TEST_F(Activation, FailedActivationIsAFailure) {
    ASSERT_EQ(host_.run({"-s"}).status, 0);
    const std::string written = status_json().at("adapters")[0].at("last_time").get<std::string>().substr(0, 10);
    reboot(kBootB, "1.2.3");
    ASSERT_EQ(host_.run({"-c"}).status, 0);
    const auto records = activations();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("result"), "activation-failed");
    EXPECT_EQ(records[0].at("running_version"), "1.2.3");
    EXPECT_NE(log_without_times(host_.event_log())
                  .find(event(kError, "Firmware did not activate on 0000:81:00.0: 1.4.0 was written but 1.2.3 runs after "
                                      "the reboot\n")),
              std::string::npos);

    const auto r = status();
    EXPECT_EQ(r.status, 2);
    const std::string text = "0000:81:00.0: 1.4.0 was written on " + written +
                             " but 1.2.3 runs after the reboot: the firmware did not activate";
    EXPECT_EQ(last_line(r.out), text) << r.out;
    EXPECT_NE(r.out.find("0000:81:00.0  ZAZ azevodu  1.2.3    1.4.0    flashed      no              failed\n"),
              std::string::npos)
        << r.out;
    const Json j = status_json();
    EXPECT_EQ(j.at("exit_status"), 2);
    EXPECT_EQ(j.at("message"), text);
    EXPECT_EQ(j.at("adapters")[0].at("activation"), "failed");
    EXPECT_EQ(j.at("adapters")[0].at("expected_version"), "1.4.0");
    EXPECT_EQ(j.at("adapters")[0].at("running_version"), "1.2.3");
    EXPECT_EQ(j.at("adapters")[0].at("update_available"), true);
    const std::string m = metrics();
    EXPECT_NE(m.find("qelvex_adapter_activation_failed{address=\"0000:81:00.0\"} 1\n"), std::string::npos) << m;
    EXPECT_NE(m.find("qelvex_adapter_activation_pending{address=\"0000:81:00.0\"} 0\n"), std::string::npos) << m;
}

// Flashed in boot A, verified in boot B and flashed again there (the flashing
// run's own probe settles the first flash), verified in boot C.
TEST_F(Activation, TwoFlashesAcrossTwoBoots) {
    ASSERT_EQ(host_.run({"-s"}).status, 0);
    reboot(kBootB, "1.4.0");
    host_.set_catalog(catalog_of({entry("1.4.0"), entry("1.5.0")}));
    host_.write_file("nic_fw/" + image_of("1.5.0", "rom"), "image\n");
    host_.write_file("nic_fw/" + image_of("1.5.0", "bin"), "image\n");
    ASSERT_EQ(host_.run({"-s"}).status, 0);
    EXPECT_EQ(status_json().at("adapters")[0].at("activation"), "pending-reboot");
    reboot(kBootC, "1.5.0");
    ASSERT_EQ(host_.run({"-c"}).status, 0);

    const auto records = activations();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("run_id"), flash_run_id(0));
    EXPECT_EQ(records[0].at("expected_version"), "1.4.0");
    EXPECT_EQ(records[0].at("boot_id"), kBootB);
    EXPECT_EQ(records[1].at("run_id"), flash_run_id(1));
    EXPECT_EQ(records[1].at("expected_version"), "1.5.0");
    EXPECT_EQ(records[1].at("result"), "activated");
    EXPECT_EQ(records[1].at("boot_id"), kBootC);
    EXPECT_EQ(status().status, 0);
}

// After a failed activation the operator flashes again: the new flash is
// pending, then activates after the next reboot.
TEST_F(Activation, NewFlashAfterAFailedActivation) {
    ASSERT_EQ(host_.run({"-s"}).status, 0);
    reboot(kBootB, "1.2.3");
    ASSERT_EQ(host_.run({"-s"}).status, 0);  // probes (activation-failed), then flashes again
    auto records = activations();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("result"), "activation-failed");
    auto r = status();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(status_json().at("adapters")[0].at("activation"), "pending-reboot");

    reboot(kBootC, "1.4.0");
    ASSERT_EQ(host_.run({"-d"}).status, 0);
    records = activations();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].at("result"), "activated");
    EXPECT_EQ(records[1].at("run_id"), flash_run_id(1));
    r = status();
    EXPECT_EQ(r.status, 0) << r.out;
}

namespace {

// Processes waiting in flock(2) for the file with inode `ino` (/proc/locks
// lists a waiter as "N: -> FLOCK ... MAJ:MIN:INODE ...").
int flock_waiters(ino_t ino) {
    std::ifstream in("/proc/locks");
    int n = 0;
    const std::string tail = ":" + std::to_string(ino) + " ";
    for (std::string line; std::getline(in, line);)
        if (line.find(" -> FLOCK ") != std::string::npos && line.find(tail) != std::string::npos) ++n;
    return n;
}

// Every line of the history's two generations, parsed; a line that does not
// parse fails the test.
std::vector<Json> history_records(const fs::path& dir) {
    std::vector<Json> out;
    for (const char* name : {"history.jsonl.1", "history.jsonl"}) {
        std::ifstream in(dir / name);
        int number = 0;
        for (std::string line; std::getline(in, line);) {
            ++number;
            try {
                out.push_back(Json::parse(line));
            } catch (const Json::exception& e) {
                ADD_FAILURE() << name << ":" << number << " does not parse: " << e.what();
            }
        }
    }
    return out;
}

}  // namespace

// Listings (-c) and discoveries (-d) beside a flashing run, all appending to
// a history about to pass its limit (so that one of them renames it to its
// older generation): every record of every run is kept whole, and the
// activation record due is appended once. The test holds the history
// directory's lock until every run waits for it, then lets them all go at
// once; more listings and discoveries follow while the flashing run writes.
TEST_F(Activation, AppendsBesideAFlashingRunAreAllKept) {
    ASSERT_EQ(host_.run({"-s"}).status, 0);
    ASSERT_EQ(host_.run({"-d"}).status, 0);
    const std::string first_flash = flash_run_id();
    const fs::path history = host_.state_dir() / "history.jsonl";
    std::string discovery_line;
    {
        std::ifstream in(history);
        for (std::string line; std::getline(in, line);)
            if (Json::parse(line).at("record") == "discovery") discovery_line = line + "\n";
    }
    ASSERT_FALSE(discovery_line.empty());
    // Filled with discovery records to a few records below the limit.
    const std::size_t limit = 4u << 20;
    std::size_t filler = 0;
    {
        std::ofstream out(history, std::ios::app);
        std::size_t size = fs::file_size(history);
        for (; size + 3 * discovery_line.size() < limit; size += discovery_line.size(), ++filler) out << discovery_line;
    }

    reboot(kBootB, "1.4.0");
    host_.set_catalog(catalog_of({entry("1.4.0"), entry("1.5.0")}));
    host_.write_file("nic_fw/" + image_of("1.5.0", "rom"), "image\n");
    host_.write_file("nic_fw/" + image_of("1.5.0", "bin"), "image\n");
    host_.set_flash_delay(2, 1500);  // the new run's first write

    constexpr int kWave = 3;  // listings and discoveries started with the flashing run, each
    constexpr int kLoop = 4;  // then one after the other while it writes, each
    OwnedFd dir_fd(::open(host_.state_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_fd);
    struct stat dir_st{};
    ASSERT_EQ(::fstat(dir_fd.get(), &dir_st), 0);
    ASSERT_EQ(::flock(dir_fd.get(), LOCK_EX), 0);
    const auto size_held = fs::file_size(history);

    simhost::RunResult script;
    std::thread runs([&] {
        script = host_.run_program(
            "/bin/sh",
            {"sh", "-c",
             "q=$1; n=$2; m=$3; \"$q\" -s >/dev/null 2>&1 & s=$!; pids=; i=0; "
             "while [ $i -lt $n ]; do i=$((i+1)); \"$q\" -c >/dev/null 2>&1 & pids=\"$pids $!\"; "
             "\"$q\" -d r$i.xml >/dev/null 2>&1 & pids=\"$pids $!\"; done; "
             "for p in $pids; do wait $p; echo w=$?; done; "
             "while [ $i -lt $((n+m)) ]; do i=$((i+1)); \"$q\" -c >/dev/null 2>&1; echo c=$?; "
             "\"$q\" -d r$i.xml >/dev/null 2>&1; echo d=$?; done; wait $s; echo s=$?",
             "sh", QELVEX_BIN, std::to_string(kWave), std::to_string(kLoop)},
            std::nullopt, 240);
    });
    // The flashing run and the first wave all wait for the lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int waiting = 0;
    while ((waiting = flock_waiters(dir_st.st_ino)) < 1 + 2 * kWave && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(waiting, 1 + 2 * kWave);
    EXPECT_EQ(fs::file_size(history), size_held) << "the history changed while its lock was held";
    dir_fd.reset();  // the lock goes
    runs.join();

    EXPECT_EQ(count_of(script.out, "=0\n"), 2 * kWave + 2 * kLoop + 1) << script.out << script.err;
    EXPECT_TRUE(fs::exists(host_.state_dir() / "history.jsonl.1"));
    const std::vector<Json> records = history_records(host_.state_dir());
    std::map<std::string, int> kinds;
    for (const Json& j : records) ++kinds[j.at("record").get<std::string>()];
    EXPECT_EQ(kinds["discovery"], static_cast<int>(filler) + 1 + kWave + kLoop);
    EXPECT_EQ(kinds["run-start"], 2);
    EXPECT_EQ(kinds["run"], 2);
    EXPECT_EQ(kinds["adapter"], 2);
    ASSERT_EQ(kinds["activation"], 1) << "one activation record for the first flash";
    EXPECT_EQ(records.size(), filler + 1 + kWave + kLoop + 2 + 2 + 2 + 1 + 0u);
    std::string second_flash;
    for (const Json& j : records) {
        if (j.at("record") == "activation") {
            EXPECT_EQ(j.at("run_id"), first_flash);
            EXPECT_EQ(j.at("result"), "activated");
        }
        if (j.at("record") == "adapter") {
            EXPECT_EQ(j.at("result"), "flashed");
            if (j.at("run_id") != first_flash) second_flash = j.at("run_id");
        }
    }
    int of_second = 0;
    for (const Json& j : records)
        if (j.value("run_id", "") == second_flash && j.at("record") != "activation") ++of_second;
    EXPECT_EQ(of_second, 3) << "run-start, adapter and run of the flashing run";
}
