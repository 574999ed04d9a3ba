// The upgrade run's loop over an inventoried table, with a fake flasher and a
// fake journal: which adapters it writes, in which order, with which images,
// what it records of each adapter, and the run's exit status. No root, no
// EPROM tool and no simulated host: each case runs in its own temporary
// directory, which holds the images and the event log, with the operator's
// answers read from a file there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <iterator>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "inventory/adapter_plan.h"
#include "run/console.h"
#include "run/run_journal.h"
#include "test_util.h"
#include "upgrade/flasher.h"
#include "upgrade/upgrade.h"

namespace {

namespace fs = std::filesystem;

// Writes nothing: keeps each write ("-o 0000:81:00.0 zaz_1_4_0.rom") and
// answers with scripted statuses (0 past the script).
class FakeFlasher final : public Flasher {
public:
    explicit FakeFlasher(std::vector<int32_t> statuses) : statuses_(std::move(statuses)) {}
    WriteResult write(const RunBundle& bundle, const FlashWrite& w, const trust::ViewStart*) override {
        const std::string device = w.device_path.substr(std::string("/sys/bus/pci/devices/").size(), 12);
        std::string image = w.image_path;
        if (image.rfind(bundle.prefix(), 0) == 0) image.erase(0, bundle.prefix().size());
        writes.push_back(std::string(w.write_switch) + " " + device + " " + image);
        const int32_t status = writes.size() <= statuses_.size() ? statuses_[writes.size() - 1] : 0;
        return {status, status == 0 ? "" : "fake write failed"};
    }
    std::vector<std::string> writes;

private:
    std::vector<int32_t> statuses_;
};

// Keeps what the loop records of each adapter: "0000:81:00.0 flashed: both
// images written [0 0]" (the tool statuses of a flashed or failed adapter).
class FakeJournal final : public RunJournal {
public:
    void adapter(RunState&, const nic_info& nic, AdapterResult result, const std::string& reason,
                 const std::optional<std::string>&, const std::optional<std::string>&,
                 const AdapterOutcome* outcome) override {
        std::string line = nic.pbus_info.value_or("?") + " " + result_name(result) + ": " + reason;
        if (outcome) {
            line += " [";
            for (std::size_t i = 0; i < outcome->tool_status.size(); ++i)
                line += (i ? " " : "") + std::to_string(outcome->tool_status[i]);
            line += "]";
        }
        records.push_back(line);
    }
    void set_stop_reason(const std::string& reason) override { stop_reason = reason; }
    void adapter_written(RunState&) override { ++written; }

    std::vector<std::string> records;
    std::string stop_reason;
    int written = 0;
};

// An adapter at 0000:NN:00.0 running `running`, whose catalog entries offer
// 1.3.0 and then 1.4.0 (the run writes the newest, not the first).
nic_info adapter(const std::string& bus, Version running) {
    nic_info nic;
    nic.flags = NIC_FW_KNOWN;
    nic.pbus_info = "0000:" + bus + ":00.0";
    nic.pcurrent_mac = "00:11:75:4a:bc:" + bus;
    nic.cur_rom = running;
    for (const char* v : {"1.3.0", "1.4.0"}) {
        FwEntry e;
        e.rom = Version::parse(v);
        e.pxmlName = "ZAZ azevodu";
        std::string stem = std::string("zaz_") + v;
        for (char& c : stem)
            if (c == '.') c = '_';
        e.pxmlFwImage = stem + ".rom";
        e.pxmlFwImage2 = stem + ".bin";
        nic.fw.push_back(e);
    }
    return nic;
}

const Version kOlder{1, 2, 0};
const Version kCurrent{1, 4, 0};
const Version kNewer{1, 5, 0};

struct Case {
    const char* what;
    int32_t options;               // option bits
    std::vector<Version> running;  // one adapter per version, at buses 81, 82, ...
    std::string answers;           // the operator's answers, one a line
    std::vector<int32_t> statuses;  // the fake tool's statuses, write by write
    int32_t status;                 // the run's exit status
    std::vector<std::string> writes;
    std::vector<std::string> records;
};

std::string w(const char* sw, const char* bus, const char* image) {
    return std::string(sw) + " 0000:" + bus + ":00.0 " + image;
}

TEST(UpgradeLoop, WritesTheSelectedAdaptersInTableOrderWithTheNewestEntrysImages) {
    const std::string rom = "zaz_1_4_0.rom", bin = "zaz_1_4_0.bin";
    const std::string a_o = w("-o", "81", "zaz_1_4_0.rom"), a_b = w("-b", "81", "zaz_1_4_0.bin");
    const std::string b_o = w("-o", "82", "zaz_1_4_0.rom"), b_b = w("-b", "82", "zaz_1_4_0.bin");
    const std::string c_o = w("-o", "83", "zaz_1_4_0.rom"), c_b = w("-b", "83", "zaz_1_4_0.bin");
    const std::string flashed = " flashed: both images written [0 0]";
    const std::string second_not_written = "; the second image was not written";
    const Case cases[] = {
        {"an older adapter, answered yes", 0, {kOlder}, "y\n", {}, 0, {a_o, a_b}, {"0000:81:00.0" + flashed}},
        {"the operator's no", 0, {kOlder, kOlder}, "n\ny\n", {}, 0, {b_o, b_b},
         {"0000:81:00.0 declined: the operator answered no", "0000:82:00.0" + flashed}},
        // Enter takes the question's default: yes for an older adapter, no
        // for one that is current or newer.
        {"Enter on a current and a newer adapter", 0, {kCurrent, kNewer}, "\n\n", {}, 0, {},
         {"0000:81:00.0 declined: the operator answered no", "0000:82:00.0 declined: the operator answered no"}},
        // -y answers every question yes: a current adapter is written again.
        {"-y rewrites a current adapter", FLAG_ASSUME_DEFAULT, {kCurrent}, "", {}, 0, {a_o, a_b},
         {"0000:81:00.0" + flashed}},
        // A failed first write leaves that adapter's second image unwritten
        // and goes on with the next adapter; the run fails.
        {"a failing first write", FLAG_ASSUME_DEFAULT, {kOlder, kOlder}, "", {3}, 2, {a_o, b_o, b_b},
         {"0000:81:00.0 failed: write of ./nic_fw/" + rom + " failed: fake write failed" + second_not_written + " [3]",
          "0000:82:00.0" + flashed}},
        {"a failing second write", FLAG_ASSUME_DEFAULT, {kOlder, kOlder}, "", {0, 4}, 2, {a_o, a_b, b_o, b_b},
         {"0000:81:00.0 failed: write of ./nic_fw/" + bin + " failed: fake write failed [0 4]",
          "0000:82:00.0" + flashed}},
        // A silent run passes over current adapters only while nothing has
        // happened yet: once an adapter was flashed, a current one is
        // written again.
        {"a silent run", FLAG_SILENT, {kCurrent, kOlder, kCurrent}, "", {}, 0, {b_o, b_b, c_o, c_b},
         {"0000:81:00.0 skipped: already runs the newest firmware", "0000:82:00.0" + flashed,
          "0000:83:00.0" + flashed}},
        {"a silent run with every adapter current", FLAG_SILENT, {kCurrent, kNewer}, "", {}, 1, {},
         {"0000:81:00.0 skipped: already runs the newest firmware",
          "0000:82:00.0 skipped: already runs the newest firmware"}},
        // -s -f asks no question and skips nothing: a newer adapter is written
        // with the catalog's newest entry.
        {"a silent forced run", FLAG_SILENT | FLAG_FORCE, {kNewer}, "", {}, 0, {a_o, a_b},
         {"0000:81:00.0" + flashed}},
        // c: this adapter is flashed, no later one is judged.
        {"the answer c", 0, {kOlder, kOlder}, "c\n", {}, 0, {a_o, a_b},
         {"0000:81:00.0" + flashed, "0000:82:00.0 skipped: not judged: the answer c ended the questions"}},
        {"the answer q", 0, {kOlder, kOlder}, "q\n", {}, 3, {},
         {"0000:81:00.0 stopped: the operator quit", "0000:82:00.0 stopped: not reached: the operator quit"}},
    };

    const fs::path old_cwd = fs::current_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempDir tmp("upgrade_loop.");
        fs::current_path(tmp.path());
        fs::create_directory(kBundleDirName);
        for (const char* image : {"zaz_1_3_0.rom", "zaz_1_3_0.bin", "zaz_1_4_0.rom", "zaz_1_4_0.bin"})
            std::ofstream(fs::path(kBundleDirName) / image) << "image " << image << "\n";
        std::ofstream("answers") << c.answers;

        RunState st;
        st.options.given = c.options;
        open_event_log(st.log, kLogSiteUpgrade);
        const char* buses[] = {"81", "82", "83"};
        ASSERT_LE(c.running.size(), std::size(buses));
        for (std::size_t i = 0; i < c.running.size(); ++i) st.g_ninfo.push_back(adapter(buses[i], c.running[i]));
        st.g_nNics = st.g_nZavoraraPorts = static_cast<int32_t>(st.g_ninfo.size());
        std::vector<AdapterPlan> plans;
        for (const nic_info& nic : st.g_ninfo) plans.push_back(upgrade_plan(nic));
        FakeJournal journal;
        st.recorder = &journal;
        FakeFlasher flasher(c.statuses);

        const int saved_stdin = dup(STDIN_FILENO);
        const int answers = ::open("answers", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(answers, 0);
        dup2(answers, STDIN_FILENO);
        ::close(answers);
        ::testing::internal::CaptureStdout();
        const int32_t status = upgrade_adapters(st, plans, flasher);
        ::testing::internal::GetCapturedStdout();
        dup2(saved_stdin, STDIN_FILENO);
        ::close(saved_stdin);
        st.recorder = nullptr;
        fs::current_path(old_cwd);

        EXPECT_EQ(status, c.status);
        EXPECT_EQ(flasher.writes, c.writes);
        EXPECT_EQ(journal.records, c.records);
        int written = 0;
        for (const std::string& r : journal.records) written += r.find(" flashed: ") != std::string::npos;
        EXPECT_EQ(journal.written, written) << "each flashed adapter is noted as written once";
    }
}

}  // namespace
