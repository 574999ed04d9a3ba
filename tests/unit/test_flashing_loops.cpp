// The deferred update's loop over a report's devices with a fake flasher:
// which writes it asks for, in which order, and its status, without root or
// an EPROM tool. Each case runs in its own temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/catalog_entry.h"
#include "report/report.h"
#include "test_util.h"
#include "upgrade/flasher.h"

namespace {

namespace fs = std::filesystem;

// Records each requested write as "switch device image" and answers with the given statuses in
// order. Writes beyond the list succeed with 0, and any nonzero status carries the text "failed".
class FakeFlasher final : public Flasher {
public:
    explicit FakeFlasher(std::vector<int32_t> statuses) : statuses_(std::move(statuses)) {}
    WriteResult write(const RunBundle&, const FlashWrite& w, const trust::ViewStart*) override {
        writes.push_back(std::string(w.write_switch) + " " + w.device_path + " " + w.image_path);
        // For example, with statuses {3} the first write gets 3 and every later write gets 0.
        const int32_t status = writes.size() <= statuses_.size() ? statuses_[writes.size() - 1] : 0;
        return {status, status == 0 ? "" : "failed"};
    }
    std::vector<std::string> writes;

private:
    std::vector<int32_t> statuses_;
};

// Builds one device element of a discovery report. The bus is suffixed with ":00.0" for the device
// id, and the type is used as both subdevid and firmware_id. The action decides whether the device
// is marked for the update.
std::string device(const std::string& bus, const std::string& devid, const std::string& type,
                   const std::string& action) {
    return "<device><device_id value=\"" + bus + ":00.0\"/><venid value=\"DED1\"/><devid value=\"" + devid +
           "\"/><subvenid value=\"DED1\"/><subdevid value=\"" + type +
           "\"/><macaddress value=\"\"/><product_id value=\"ZAZ\"/><busnumber value=\"" + bus +
           "\"/><devicenumber value=\"00\"/><funcnumber value=\"0\"/><slotnumber value=\"\"/><nictype "
           "value=\"DEDIV_ZED\"/><fw_item><type value=\"ROM\"/><firmware_id value=\"" + type +
           "\"/><version value=\"1.3.0\"/><active_version value=\"1.2.0\"/><action value=\"" + action +
           "\"/><duration value=\"210\"/><message value=\"\"/><shared value=\"no\"/></fw_item></device>";
}

TEST(FlashingLoops, TheDeferredUpdateWritesEachMarkedDeviceInTurn) {
    const std::string dev_a = "/sys/bus/pci/devices/0000:af:00.0/resource0";
    const std::string dev_b = "/sys/bus/pci/devices/0000:b0:00.0/resource0";
    // The expected order is per device: the "-o" write of the .rom image, then the "-b" write of
    // the .bin image, device a before device b.
    const std::vector<std::string> all = {"-o " + dev_a + " ./nic_fw/a.rom", "-b " + dev_a + " ./nic_fw/a.bin",
                                          "-o " + dev_b + " ./nic_fw/b.rom", "-b " + dev_b + " ./nic_fw/b.bin"};
    struct Case {
        const char* what;
        std::string second_action;
        std::vector<int32_t> statuses;
        int32_t status;
        std::vector<std::string> writes;
    };
    // The overall status is 2 whenever any write fails. A failed .rom write skips that device's
    // .bin write but not the next device.
    const Case cases[] = {
        {"both written", "upgrade", {}, 0, all},
        {"only the marked device", "Nothing", {}, 0, {all[0], all[1]}},
        // A failed first write leaves its second image, not the next device.
        {"first device fails", "upgrade", {3}, 2, {all[0], all[2], all[3]}},
        {"second device's last write fails", "upgrade", {0, 0, 0, 4}, 2, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh directory and works inside it, because the report and the catalog
        // paths are relative.
        testutil::TempDir tmp("flashing_loops.");
        const fs::path old = fs::current_path();
        fs::current_path(tmp.path());
        fs::create_directories("nic_fw");
        // Catalog entries A and B match the two devices by venid, devid and DEVICE_TYPE, and name
        // the images each one writes.
        std::ofstream("nic_fw/NICFWData.xml")
            << "<?xml version=\"1.0\"?>\n<catalog>\n"
               "<fw name=\"A\" venid=\"DED1\" devid=\"0100\" subvenid=\"x\" DEVICE_TYPE=\"1000\" subdevid=\"x\" "
               "rom=\"1.3.0\" fwFile1=\"a.rom\" fwFile2=\"a.bin\" fwFile3=\"n/a\"/>\n"
               "<fw name=\"B\" venid=\"DED1\" devid=\"1A2B\" subvenid=\"x\" DEVICE_TYPE=\"abcd\" subdevid=\"x\" "
               "rom=\"1.3.0\" fwFile1=\"b.rom\" fwFile2=\"b.bin\" fwFile3=\"n/a\"/>\n</catalog>\n";
        // Each image is given content, so it exists and is not empty when the update checks it.
        for (const char* image : {"a.rom", "a.bin", "b.rom", "b.bin"}) std::ofstream(fs::path("nic_fw") / image) << "image\n";
        std::ofstream("r.xml") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zq_rom_discovery version=\"2.0.0.0\">"
                                  "<type value=\"DEDIV_NIC\"/><devices>"
                               << device("0000:af", "0100", "1000", "upgrade")
                               << device("0000:b0", "1A2B", "abcd", c.second_action) << "</devices></zq_rom_discovery>\n";
        RunState st;
        // FLAG_FROM_REPORT with report_path makes read_discovery_report run the deferred update
        // from r.xml.
        st.options.given = FLAG_FROM_REPORT;
        st.options.report_path = "r.xml";
        FakeFlasher flasher(c.statuses);
        ::testing::internal::CaptureStdout();
        const int32_t status = read_discovery_report(st, flasher);
        ::testing::internal::GetCapturedStdout();
        // The working directory is restored before the checks, so a failed expectation does not
        // leave later cases in this directory.
        fs::current_path(old);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(flasher.writes, c.writes);
    }
}

}  // namespace
