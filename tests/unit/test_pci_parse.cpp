// PCI address parser, address ordering and the scans of the probe outputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

extern "C" {
#include <pci/pci.h>
}

#include "common/common_utilities.h"

namespace {

pci_filter fresh_filter() {
    pci_filter f;
    std::memset(&f, 0, sizeof f);
    f.domain = f.bus = f.slot = f.func = -1;
    return f;
}

struct ParseCase {
    const char* text;
    const char* message;  // nullptr: success
    int domain, bus, slot, func;
};

TEST(PciParse, AddressTable) {
    const ParseCase cases[] = {
        {"0000:81:00.0", nullptr, 0, 0x81, 0, 0},
        {"0000:81:1f.7", nullptr, 0, 0x81, 0x1f, 7},
        {"00ff:ff:00.0", nullptr, 0xff, 0xff, 0, 0},
        {"0000:81:20.0", "Invalid slot number", 0, 0x81, -1, -1},
        {"0000:81:00.8", "Invalid function number", 0, 0x81, 0, -1},
        {"0000:81:00", "Invalid input. Either colon or dot missing!", 0, 0x81, -1, -1},
        {"0000:81:00.*", nullptr, 0, 0x81, 0, -1},  // "*" leaves the function as it was
        {"0000:81:00.", nullptr, 0, 0x81, 0, -1},
        {"0100:81:00.0", "Invalid domain number", -1, -1, -1, -1},
        {"0000.81.00.0", "Invalid input. Either colon or dot missing!", 0, -1, -1, -1},
        {"", "Invalid input. Either colon or dot missing!", -1, -1, -1, -1},
        {"0000:-1:00.0", "Invalid bus number", 0, -1, -1, -1},
        {"*:81:00.0", nullptr, 0, 0x81, 0, 0},           // the domain field is "*:81", read as 0
        {"0000:0x1:02.3", nullptr, 0, 0, 2, 3},          // bus field cut to "0x"
        {"0000:81:0003.1", nullptr, 0, 0x81, 3, 1},      // a long slot text is read whole
        {"0000:81.0:00", "Invalid slot number", 0, 0x81, -1, -1},  // '.' before the last ':'
        {"0000:81:00.1junk", nullptr, 0, 0x81, 0, 1},    // characters after the digits ignored
    };
    for (const auto& c : cases) {
        pci_filter f = fresh_filter();
        const char* msg = pci_filter_parse_pciid(f, c.text);
        if (c.message)
            EXPECT_STREQ(msg, c.message) << c.text;
        else
            EXPECT_EQ(msg, nullptr) << c.text << ": " << msg;
        EXPECT_EQ(f.domain, c.domain) << c.text;
        EXPECT_EQ(f.bus, c.bus) << c.text;
        EXPECT_EQ(f.slot, c.slot) << c.text;
        EXPECT_EQ(f.func, c.func) << c.text;
    }
}

TEST(PciParse, FieldsKeepTheirValueFromOneParseToTheNext) {
    pci_filter f = fresh_filter();
    ASSERT_EQ(pci_filter_parse_pciid(f, "0000:81:03.5"), nullptr);
    ASSERT_EQ(pci_filter_parse_pciid(f, "0000:82:04.*"), nullptr);
    EXPECT_EQ(f.bus, 0x82);
    EXPECT_EQ(f.slot, 4);
    EXPECT_EQ(f.func, 5);  // from the previous parse
    EXPECT_EQ(pci_filter_parse_pciid(f, nullptr), std::string("Invalid input. Either colon or dot missing!"));
}

TEST(PciParse, AddressOrderIsCaseInsensitiveText) {
    EXPECT_LT(cmp_pci_id_nums("0000:05:00.0", "0000:82:00.0"), 0);
    EXPECT_GT(cmp_pci_id_nums("0000:82:00.0", "0000:05:00.0"), 0);
    EXPECT_EQ(cmp_pci_id_nums("0000:AF:00.0", "0000:af:00.0"), 0);
    EXPECT_LT(cmp_pci_id_nums("0000:81:00.0", "0000:81:00.1"), 0);
}

// A sysfs id file holds one hexadecimal number; anything else, and a number
// that does not fit 32 bits, is no id (never its low digits).
TEST(PciProbes, SysfsIdTexts) {
    const struct {
        std::string text;
        uint32_t id;
    } cases[] = {
        {"0xded1\n", 0xDED1},  {"DED1", 0xDED1},      {"  0x1a2b\n", 0x1A2B}, {"\n\n0x10\n", 0x10},
        {"0xffffffff", 0xFFFFFFFF}, {"100000ded1\n", 0}, {"0dDDDDDDDDDDDDDDDDDx\n0x", 0}, {"-1\n", 0},
        {"ded1xyz", 0xDED1},    {"xyz", 0},             {"", 0},
    };
    for (const auto& c : cases) {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(
            c.text.empty() ? std::fopen("/dev/null", "r") : fmemopen(const_cast<char*>(c.text.data()), c.text.size(), "r"),
            &std::fclose);
        EXPECT_EQ(pci_id_from_stream(f.get()), c.id) << c.text;
    }
}

// Runs a scan over `text` as the command's output.
template <class Scan>
int scan_text(Scan scan, const std::string& text, std::optional<std::string>& out) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(
        fmemopen(const_cast<char*>(text.data()), text.size(), "r"), &std::fclose);
    if (text.empty()) f.reset(std::fopen("/dev/null", "r"));
    return scan(f.get(), out);
}

struct ScanCase {
    std::string output;
    int rc;
    std::optional<std::string> value;
};

TEST(PciProbes, VersionLineTable) {
    const std::string long_junk(600, 'x');
    const ScanCase cases[] = {
        {"Loader File Version: 1.2.3\n", 0, "1.2.3"},
        {"banner\nloader file version: 1.2.3-beta\n", 0, "1.2.3"},
        {"loader file version: none\n", 1, ""},
        {"no such line\n", 1, std::nullopt},
        {"", 1, std::nullopt},
        {"LOADER FILE VERSION: 1.2.3\nLoader File Version: 9.9.9\n", 0, "1.2.3"},  // first line only
        {"Loader File Version1.2.3\n", 0, ".2.3"},  // column 20 counted from the line start
        {"Loader File Version: 4.5.6", 0, "4.5.6"},     // no line end
        {"Loader File Version", 1, ""},                  // shorter than the value column
        {"Loader File Version: " + std::string(80, '7') + "\n", 0, std::string(49, '7')},
        // A long line is read in pieces of 499 characters; each piece is a line.
        {long_junk + "Loader File Version: 3.1.4\n", 0, "3.1.4"},
    };
    for (const auto& c : cases) {
        std::optional<std::string> v;
        EXPECT_EQ(scan_text(firmware_version_from_output, c.output, v), c.rc) << c.output;
        EXPECT_EQ(v, c.value) << c.output;
    }
}

TEST(PciProbes, SubsystemLineTable) {
    const ScanCase cases[] = {
        {"0000:81:00.0 0208: ded1:1234\n\tSubsystem: ded1:abcd\n\tFlags: bus master\n", 0, "abcd"},
        {"\tSubsystem: ded1:abcd\n", 0, "abcd"},
        {"\tsubsystem: ded1:abcd\n", 1, std::nullopt},  // the word is matched with regard to case
        {"nothing here\n", 1, std::nullopt},
        {"", 1, std::nullopt},
        {"\tSubsystem: ded1:abcd", 0, "abcd"},          // last line without a line end
        {"\tSubsystem: d e d 1 : a b c d\n", 0, "abcd"},  // blanks are dropped
        {"\tSubsystem: ded1:abcdef\n", 0, "abcd"},       // four characters at most
        {"\tSubsystem: ded1:ab\n", 0, "ab"},
        {"\tSubsystem: nocolon\n", 0, "noco"},           // after the word's own ':'
        {"\tSubsystem abcdefgh\n", 0, std::nullopt},     // text, but no ':' in it
        {"\tSubsystem: ded1:\n", 0, std::nullopt},
        {"\tSubsystem:\n", 0, std::nullopt},             // ':' alone
        {"\tSubsystem\n", 1, std::nullopt},              // shorter than the value column
        {"\tSubsystem: ded1:abcd\n\tSubsystem: ded1:ffff\n", 0, "abcd"},
    };
    for (const auto& c : cases) {
        std::optional<std::string> v;
        EXPECT_EQ(scan_text(card_type_from_output, c.output, v), c.rc) << c.output;
        EXPECT_EQ(v, c.value) << c.output;
    }
}

TEST(PciProbes, LspciProgramExists) {
    // /sbin/lspci when present, else a real lspci from /usr/sbin or /usr/bin.
    std::string path = lspci_program();
    EXPECT_TRUE(path == "/sbin/lspci" || path == "/usr/sbin/lspci" || path == "/usr/bin/lspci") << path;
}

}  // namespace
