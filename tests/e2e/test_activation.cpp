// Activation after the reboot, on the simulated host with simulated reboots
// (a new boot id bound over /proc/sys/kernel/random/boot_id): the record
// that the first run probing the adapters after the reboot appends, and
// qelvex-status's states (pending-reboot, unverified, activated, failed),
// texts, exit statuses and metrics.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_upgrade_common.h"
#include "test_util.h"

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
    std::vector<Json> activations() const {
        std::vector<Json> out;
        std::ifstream in(host_.state_dir() / "history.jsonl");
        for (std::string line; std::getline(in, line);)
            if (Json j = Json::parse(line); j.at("record") == "activation") out.push_back(j);
        return out;
    }
    std::string flash_run_id(std::size_t n = 0) const {
        std::vector<std::string> ids;
        std::ifstream in(host_.state_dir() / "history.jsonl");
        for (std::string line; std::getline(in, line);)
            if (Json j = Json::parse(line); j.at("record") == "adapter" && j.at("result") == "flashed")
                ids.push_back(j.at("run_id"));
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
