// Discovery report: the value builders of the writer and the checks of the
// reader, on adapter records made by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "report/report.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

struct Triple {
    int32_t maj;
    uint32_t min;
    uint32_t rel;
};

// Builds one adapter record with NIC_FW_KNOWN set, the running version in cur_rom and one FwEntry
// per catalog triple, kept in the order given, so cases can test which of several entries wins.
// The signed major is cast to uint32_t when stored.
nic_info adapter(Triple running, const std::vector<Triple>& catalog) {
    nic_info n;
    n.flags = NIC_FW_KNOWN;
    n.cur_rom = {static_cast<uint32_t>(running.maj), running.min, running.rel};
    for (const Triple& t : catalog) {
        FwEntry e;
        e.rom = {static_cast<uint32_t>(t.maj), t.min, t.rel};
        n.fw.push_back(e);
    }
    return n;
}

TEST(ReportWriter, ActionAndVersion) {
    struct Case {
        const char* what;
        Triple running;
        std::vector<Triple> catalog;
        const char* action;
        const char* version;
        bool selected;
    };
    const std::vector<Case> cases = {
        {"newer entry after an equal one", {1, 3, 0}, {{1, 3, 0}, {1, 4, 0}}, "upgrade", "1.4.0", true},
        {"equal and older", {1, 3, 0}, {{1, 3, 0}, {1, 2, 0}}, "rewrite", "1.3.0", true},
        {"all older", {2, 0, 0}, {{1, 0, 0}, {1, 5, 0}}, "downgrade", "1.5.0", false},
        {"no entry", {1, 2, 0}, {}, "Nothing", "", false},
        {"minor greater, release smaller", {1, 2, 5}, {{1, 3, 0}}, "upgrade", "1.3.0", true},
        {"minor smaller, release greater", {1, 3, 0}, {{1, 2, 9}}, "downgrade", "1.2.9", false},
        {"major smaller", {2, 0, 0}, {{1, 9, 9}}, "downgrade", "1.9.9", false},
        // The version follows the sort key, the action the components.
        {"sort key and components disagree", {1, 9, 9}, {{1, 9, 9}, {1, 10, 0}}, "upgrade", "1.9.9", true},
        {"equal keys: later entry last", {1, 0, 0}, {{12, 0, 0}, {1, 20, 0}}, "upgrade", "1.20.0", true},
    };
    // A new RunState per case keeps a NIC_SELECTED flag set by one case from leaking into the
    // next.
    for (const Case& c : cases) {
        RunState st;
        st.g_ninfo.push_back(adapter(c.running, c.catalog));
        EXPECT_EQ(recommend_XML_FW_action(st, "ROM", 0), c.action) << c.what;
        EXPECT_EQ(build_XML_FW_item_version(st, "ROM", 0), c.version) << c.what;
        // The flag is read after both calls on the same state, so it shows what they leave on the
        // record together.
        EXPECT_EQ((st.g_ninfo[0].flags & NIC_SELECTED) != 0, c.selected) << c.what;
    }
}

TEST(ReportWriter, ActiveVersionRoundTripsLargeNumbers) {
    RunState st;
    st.g_ninfo.push_back(adapter({1, 2, 0}, {}));
    // The running version is written as plain dotted decimal components.
    EXPECT_EQ(build_XML_FW_item_active_version(st, "ROM", 0), "1.2.0");
    // A release from a hexadecimal version text above 2^31 is written as the
    // reader parses it back.
    st.g_ninfo[0].cur_rom.release = 0xFFFFFFFFu;
    EXPECT_EQ(build_XML_FW_item_active_version(st, "ROM", 0), "1.2.-1");
}

// The bus part keeps the whole domain and bus before the device, however many digits the domain
// has. For example, "10000:e0:1f.7" gives "10000:e0", "1f" and "7".
TEST(ReportWriter, AddressParts) {
    struct Case {
        const char* address;
        const char* bus;
        const char* device;
        const char* function;
    };
    const std::vector<Case> cases = {
        {"0000:af:00.0", "0000:af", "00", "0"},
        {"10000:e0:1f.7", "10000:e0", "1f", "7"},
        {"", "", "", ""},  // no address: empty parts
    };
    for (const Case& c : cases) {
        ReportAddressParts p = report_address_parts(PciAddress::parse(c.address));
        EXPECT_EQ(p.busnumber, c.bus) << c.address;
        EXPECT_EQ(p.devicenumber, c.device) << c.address;
        EXPECT_EQ(p.funcnumber, c.function) << c.address;
        // The parts join again into the address the reader checks.
        if (*c.address) {
            EXPECT_EQ(p.busnumber + ":" + p.devicenumber + "." + p.funcnumber, c.address);
        }
    }
}

TEST(ReportWriter, ValuesXmlCannotCarryAreReplaced) {
    EXPECT_EQ(xml_safe_value("ZAZ azevodu <&\"\n\t>"), "ZAZ azevodu <&\"\n\t>");
    EXPECT_EQ(xml_safe_value("h\xc3\xa9llo \xe2\x82\xac"), "h\xc3\xa9llo \xe2\x82\xac");
    // The six bytes are a control byte, a byte never valid in UTF-8 and a lead byte cut off at the
    // end, so each of the three becomes '?'.
    EXPECT_EQ(xml_safe_value(std::string("a\x01" "b\xff" "c\xc3", 6)), "a?b?c?");
    // The length is given explicitly so the embedded NUL stays in the string.
    EXPECT_EQ(xml_safe_value(std::string("x\0y", 3)), "x?y");
    EXPECT_EQ(xml_safe_value("\xef\xbf\xbe"), "???");  // U+FFFE is no XML character
    EXPECT_EQ(xml_safe_value("\xed\xa0\x80"), "???");  // a surrogate
    EXPECT_EQ(xml_safe_value("\xc0\xaf\xbf\xbe"), "????");  // overlong form, stray continuation bytes
    EXPECT_EQ(xml_safe_value("\xf4\x90\x80\x80"), "????");  // above U+10FFFF
    EXPECT_EQ(xml_safe_value("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
    EXPECT_EQ(xml_safe_value(""), "");
}

// Each test gets its own temporary directory and a log file opened in append mode as the state's
// log stream, so log text can be read back and compared.
class ReportReaderLog : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_.emplace("qelvex-report-");
        dir_ = tmp_->path();
        st_.log.stream = std::fopen((dir_ / "log").c_str(), "a");
        ASSERT_NE(st_.log.stream, nullptr);
    }
    void TearDown() override { tmp_.reset(); }
    // The stream is flushed first so buffered log lines are in the file before it is read.
    std::string log() {
        std::fflush(st_.log.stream);
        return testutil::slurp(dir_ / "log");
    }
    std::optional<testutil::TempDir> tmp_;
    fs::path dir_;
    RunState st_;
};

// "ROM" with a version fills the three components and sets NIC_FW_KNOWN. "n/a" leaves the record
// unknown and logs nothing. A version under a different image type is refused: flags stay 0, the
// major stays 0, and an error is logged.
TEST_F(ReportReaderLog, RunningVersion) {
    nic_info row;
    read_FW_cur_version(st_, row, "ROM", "1.2.0");
    EXPECT_EQ(row.uCurROMmaj(), 1u);
    EXPECT_EQ(row.uCurROMmin(), 2u);
    EXPECT_EQ(row.uCurROMrel(), 0u);
    EXPECT_EQ(row.flags, NIC_FW_KNOWN);

    nic_info na;
    read_FW_cur_version(st_, na, "DEDIV_NIC", "n/a");
    EXPECT_EQ(na.flags, 0);
    // Checked here, the empty log shows that neither of the two calls above wrote anything.
    EXPECT_EQ(log(), "");

    nic_info wrong;
    read_FW_cur_version(st_, wrong, "DEDIV_NIC", "1.2.0");
    EXPECT_EQ(wrong.flags, 0);
    EXPECT_EQ(wrong.uCurROMmaj(), 0u);
    EXPECT_NE(log().find("[ERROR]     ["), std::string::npos);
    // The error line ends with a blank line, and the text after the tag is matched exactly.
    EXPECT_NE(log().find("] read_FW_cur_version: Error Wrong image type\n\n"), std::string::npos);
}

}  // namespace
