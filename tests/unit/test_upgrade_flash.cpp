// The flashing step on adapter records the inventory cannot produce: path
// limits, an absent address, no catalog entry, no entry for the chosen row.
// Each test runs in its own temporary directory, which holds no EPROM tool
// unless the test writes one.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "run/console.h"
#include "test_util.h"
#include "upgrade/flasher.h"
#include "upgrade/upgrade.h"

namespace {

// Writes nothing: records each write and answers with scripted statuses
// (0 past the script).
class FakeFlasher final : public Flasher {
public:
    explicit FakeFlasher(std::vector<int32_t> statuses) : statuses_(std::move(statuses)) {}
    WriteResult write(const RunBundle&, const FlashWrite& w, const trust::ViewStart* view) override {
        writes.push_back(std::string(w.write_switch) + " " + w.device_path + " " + w.image_path +
                         (view ? " (view)" : ""));
        const int32_t status = writes.size() <= statuses_.size() ? statuses_[writes.size() - 1] : 0;
        return {status, status == 0 ? "" : "fake write failed with " + std::to_string(status)};
    }
    std::vector<std::string> writes;

private:
    std::vector<int32_t> statuses_;
};

class FlashStep : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_.emplace("upgrade_flash.");
        dir_ = tmp_->path();
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        fresh();
    }
    void TearDown() override {
        st_.reset();
        std::filesystem::current_path(old_cwd_);
        tmp_.reset();
    }

    // A new run state with one selected adapter whose highest row is 1.4.0,
    // and an empty event log.
    void fresh() {
        st_.reset();
        std::filesystem::remove(dir_ / g_EventLogFile);
        st_ = std::make_unique<RunState>();
        RunState& st = *st_;
        open_event_log(st.log, kLogSiteUpgrade);
        nic_info nic;
        nic.flags = NIC_FW_KNOWN | NIC_SELECTED;
        nic.pbus_info = "0000:81:00.0";
        FwEntry e;
        e.rom = {1, 4, 0};
        e.pxmlName = "ZAZ azevodu";
        e.pxmlFwImage = "zaz_1_4_0.rom";
        e.pxmlFwImage2 = "zaz_1_4_0.bin";
        nic.fw.push_back(e);
        st.g_ninfo.push_back(nic);
        st.g_nNics = 1;
    }

    RunState& st() { return *st_; }
    nic_info& nic() { return st_->g_ninfo[0]; }

    // Runs the step; returns its result and keeps its standard output.
    int32_t flash(Flasher& flasher = tool_flasher()) {
        ::testing::internal::CaptureStdout();
        const AdapterPlan plan = entry_ == FlashEntry::Chosen ? upgrade_plan(nic()) : report_plan(nic());
        outcome_ = do_update_firmware(*st_, 0, plan, entry_, flasher);
        const int32_t rc = outcome_.status;
        std::fflush(stdout);
        out_ = ::testing::internal::GetCapturedStdout();
        return rc;
    }

    std::string log() const { return testutil::slurp(dir_ / g_EventLogFile); }

    std::unique_ptr<RunState> st_;
    AdapterOutcome outcome_;
    FlashEntry entry_ = FlashEntry::Chosen;
    std::string out_;
    std::optional<testutil::TempDir> tmp_;
    std::filesystem::path dir_, old_cwd_;
};

TEST_F(FlashStep, NothingToDo) {
    struct Case {
        const char* what;
        void (*change)(RunState&);
        std::string out;
    };
    const Case cases[] = {
        {"not selected", [](RunState& st) { st.g_ninfo[0].flags = NIC_FW_KNOWN; }, ""},
        {"no catalog entry", [](RunState& st) { st.g_ninfo[0].fw.clear(); },
         "Quitting......................as nothing found in repository\n"},
    };
    for (const Case& c : cases) {
        fresh();
        c.change(st());
        EXPECT_EQ(flash(), 0) << c.what;
        EXPECT_EQ(out_, c.out) << c.what;
        EXPECT_EQ(st().g_iFlag, 0) << c.what;
        EXPECT_EQ(log(), "") << c.what;
    }
}

// The two writes through the flasher: in order, the second only after the
// first succeeded; a failed write names its image and its reason.
TEST_F(FlashStep, BothWritesThroughTheFlasher) {
    const std::string dev = "/sys/bus/pci/devices/0000:81:00.0/resource0";
    const std::string rom = "-o " + dev + " ./nic_fw/zaz_1_4_0.rom", bin = "-b " + dev + " ./nic_fw/zaz_1_4_0.bin";
    struct Case {
        std::vector<int32_t> statuses;
        int32_t result;
        std::vector<std::string> writes;
        int32_t flags;
        std::string event;  // in the event log
    };
    const Case cases[] = {
        {{}, 0, {rom, bin}, FLAG_FLASHED, " Upgrade SUCCESS\n"},
        {{3}, 3, {rom}, FLAG_FLASH_FAILED,
         "Firmware write of ./nic_fw/zaz_1_4_0.rom to 0000:81:00.0 failed: fake write failed with 3; the second "
         "image was not written\n"},
        {{0, 5}, 5, {rom, bin}, FLAG_FLASHED | FLAG_FLASH_FAILED,
         "Firmware write of ./nic_fw/zaz_1_4_0.bin to 0000:81:00.0 failed: fake write failed with 5\n"},
    };
    for (const Case& c : cases) {
        fresh();
        std::filesystem::create_directories(dir_ / "nic_fw");
        for (const char* image : {"zaz_1_4_0.rom", "zaz_1_4_0.bin"}) std::ofstream(dir_ / "nic_fw" / image) << "image\n";
        FakeFlasher flasher(c.statuses);
        EXPECT_EQ(flash(flasher), c.result);
        EXPECT_EQ(flasher.writes, c.writes);
        EXPECT_EQ(st().g_iFlag & (FLAG_FLASHED | FLAG_FLASH_FAILED), c.flags);
        EXPECT_NE(log().find(c.event), std::string::npos) << log();
        const std::vector<int> statuses = c.writes.size() == 2 ? std::vector<int>{0, c.result} : std::vector<int>{c.result};
        EXPECT_EQ(outcome_.tool_status, statuses);
        EXPECT_EQ(outcome_.result, c.result == 0 ? AdapterOutcome::Result::Flashed : AdapterOutcome::Result::Failed);
    }
}

// Paths that do not fit their buffers are refused before any child starts;
// the longest that fit are handed on.
TEST_F(FlashStep, PathLimits) {
    const std::string prefix = "/sys/bus/pci/devices/", suffix = "/resource0";
    const std::size_t longest_image = kImagePathSize - 1 - RunBundle{}.prefix().size();
    // The images are checked before the first run, so those handed on exist;
    // the longest name lies in subfolders, as no single file name is that long.
    std::string longest_name;
    while (longest_name.size() + 200 < longest_image) longest_name += std::string(199, 'i') + "/";
    longest_name += std::string(longest_image - longest_name.size(), 'i');
    std::filesystem::create_directories((dir_ / RunBundle{}.dir / longest_name).parent_path());
    for (const std::string& image : {std::string("a.rom"), std::string("a.bin"), longest_name})
        std::ofstream(dir_ / RunBundle{}.dir / image) << "image\n";
    // A tool that fails: the paths handed on show in the command line.
    std::ofstream(dir_ / RunBundle{}.dir / "zer1_azevi") << "#!/bin/sh\nexit 1\n";
    std::filesystem::permissions(dir_ / RunBundle{}.dir / "zer1_azevi", std::filesystem::perms(0755));
    struct Case {
        const char* what;
        std::string address;
        OptText first, second;
        bool started;
        std::string reason;
    };
    const Case cases[] = {
        {"longest address", "ffffffff:ff:1f.7", "a.rom", "a.bin", true, ""},
        // Only a PCI address text names a device path.
        {"no address", std::string(kPathSize, 'a'), "a.rom", "a.bin", false, "no PCI address for adapter 1"},
        {"address and more", "0000:81:00.0/../../..", "a.rom", "a.bin", false, "no PCI address for adapter 1"},
        {"longest first image", "0000:81:00.0", longest_name, "a.bin", true, ""},
        {"first image too long", "0000:81:00.0", std::string(longest_image + 1, 'i'), "a.bin", false,
         "first image name for 0000:81:00.0 is longer than 990 characters"},
        {"second image too long", "0000:81:00.0", "a.rom", std::string(longest_image + 1, 'i'), false,
         "second image name for 0000:81:00.0 is longer than 990 characters"},
        {"no first image", "0000:81:00.0", std::nullopt, "a.bin", false, "no first image name for 0000:81:00.0"},
    };
    for (const Case& c : cases) {
        fresh();
        nic().pbus_info = c.address;
        nic().fw[0].pxmlFwImage = c.first;
        nic().fw[0].pxmlFwImage2 = c.second;
        EXPECT_EQ(flash(), 1) << c.what;
        EXPECT_EQ(st().g_iFlag & (FLAG_FLASH_FAILED | FLAG_FLASHED), FLAG_FLASH_FAILED) << c.what;
        if (c.started) {
            // The child shows the command, then the tool fails.
            EXPECT_EQ(out_, "Command Executed: ./nic_fw/zer1_azevi -S -d " + prefix + c.address + suffix + " -w -o " +
                                RunBundle{}.prefix() + *c.first + "\n")
                << c.what;
        } else {
            EXPECT_EQ(out_, "") << c.what;
        }
        EXPECT_NE(log().find("Firmware Upgrade failed\n " + c.reason + "\n\n"), std::string::npos) << c.what << log();
    }
}

// With a tool that records its arguments and succeeds: what each caller
// writes, logs and leaves in the adapter record.
TEST_F(FlashStep, CallersWithWorkingTool) {
    struct Case {
        const char* what;
        bool read_discovery;
        std::string calls;  // one line a run, the arguments after the program name
        std::string log;    // event lines without their times
        std::string mac_after;
    };
    const std::string dev = "-d /sys/bus/pci/devices/0000:81:00.0/resource0";
    const Case cases[] = {
        // The second image of the chosen entry, not of the adapter's last one.
        {"upgrade run: highest row, its own images, MAC compacted", false,
         "-y -S " + dev + " -w -o ./nic_fw/zaz_1_4_0.rom\n-y -S " + dev + " -w -b ./nic_fw/zaz_1_4_0.bin\n",
         "[INFO]      [T] \nThe Firmware Upgrade will take several minutes.  Please be patient.\n\n"
         "[INFO]      [T] \nSelecting ZAZ azevodu MAC: 00:11:75:4a:bc:de \n\n"
         "[INFO]      [T] MAC 0011754abcde Upgrade SUCCESS\n\n"
         "[INFO]      [T] MAC 0011754abcde Upgrade SUCCESS\n\n",
         "0011754abcde"},
        {"deferred update: entry 0, MAC as given", true,
         "-y -S " + dev + " -w -o ./nic_fw/zaz_1_2_0.rom\n-y -S " + dev + " -w -b ./nic_fw/last.bin\n",
         "[INFO]      [T] MAC 00:11:75:4a:bc:de Upgrade SUCCESS\n\n"
         "[INFO]      [T] MAC 00:11:75:4a:bc:de Upgrade SUCCESS\n\n",
         "00:11:75:4a:bc:de"},
    };
    for (const Case& c : cases) {
        fresh();
        std::filesystem::create_directories(dir_ / "nic_fw");
        std::ofstream(dir_ / "nic_fw/zer1_azevi") << "#!/bin/sh\necho \"$*\" >> nic_fw/calls\nexit 0\n";
        std::filesystem::permissions(dir_ / "nic_fw/zer1_azevi", std::filesystem::perms(0755));
        std::filesystem::remove(dir_ / "nic_fw/calls");
        for (const char* image : {"zaz_1_2_0.rom", "zaz_1_4_0.rom", "zaz_1_4_0.bin", "last.bin"})
            std::ofstream(dir_ / "nic_fw" / image) << "image\n";
        FwEntry older;
        older.rom = {1, 2, 0};
        older.pxmlName = "ZAZ older";
        older.pxmlFwImage = "zaz_1_2_0.rom";
        older.pxmlFwImage2 = "last.bin";
        nic().fw.insert(nic().fw.begin(), older);
        nic().pcurrent_mac = "00:11:75:4a:bc:de";
        entry_ = c.read_discovery ? FlashEntry::First : FlashEntry::Chosen;
        EXPECT_EQ(flash(), 0) << c.what;
        EXPECT_EQ(st().g_iFlag, FLAG_FLASHED | (c.read_discovery ? 0 : FLAG_NOTICE_SHOWN)) << c.what;
        EXPECT_EQ(testutil::slurp(dir_ / "nic_fw/calls"), c.calls) << c.what;
        const std::regex stamp(R"(\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\])");
        EXPECT_EQ(std::regex_replace(log(), stamp, "[T]"), c.log) << c.what;
        EXPECT_EQ(nic().pcurrent_mac, c.mac_after) << c.what;
    }
}

TEST_F(FlashStep, AbsentAddressIsRefused) {
    nic().pbus_info.reset();
    EXPECT_EQ(flash(), 1);
    EXPECT_EQ(out_, "");
    EXPECT_TRUE(st().g_iFlag & FLAG_FLASH_FAILED);
    EXPECT_NE(log().find("Firmware Upgrade failed\n no PCI address for adapter 1\n"), std::string::npos) << log();
}

}  // namespace
