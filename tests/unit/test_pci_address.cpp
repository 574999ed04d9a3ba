// The PCI address and ids type: reading, writing and order.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/pci_address.h"

namespace {

TEST(PciAddress, ReadsOnlyTheTextItWrites) {
    const struct {
        const char* text;
        PciAddress address;
    } good[] = {
        {"0000:af:00.0", {0, 0xaf, 0, 0}},
        {"0000:00:1f.7", {0, 0, 0x1f, 7}},
        {"ffff:ff:00.1", {0xffff, 0xff, 0, 1}},
        {"10000:e0:00.0", {0x10000, 0xe0, 0, 0}},
        {"ffffffff:01:02.3", {0xffffffff, 1, 2, 3}},
    };
    for (const auto& c : good) {
        const std::optional<PciAddress> a = PciAddress::parse(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(*a, c.address) << c.text;
        EXPECT_EQ(a->text(), c.text);
    }
    // Upper case, padding other than "%04x", numbers out of range, white
    // space, path and shell characters: no address, so never a sysfs path or
    // an lspci argument.
    for (const char* bad :
         {"", ":.", "0000:AF:00.0", "0000:af:20.0", "0000:af:00.8", "0000:af:00.00", "000:af:00.0", "00000:af:00.0",
          "123456789:af:00.0", "0000:af:0.0", "0000:af:000.0", "0000:a:00.0", "../../..:af:00.0", "0000:af:00.0/..",
          "0000:af:00./", "0000:af:..:00.0", "0000:af:00.0\n", " 0000:af:00.0", "0000:af:00.-1", "x0000:af:00.0",
          "0000:af:00.0:af:00.0", "0000:af:00.0.0", "af:00.0", "0000:81:00.0; touch /tmp/x", "$(id)", "0000:af:00.*"})
        EXPECT_FALSE(PciAddress::parse(bad)) << bad;
    EXPECT_FALSE(PciAddress::parse(std::string_view("0000:af:00.0\0", 13)));
}

TEST(PciAddress, PartsAsTheReportCarriesThem) {
    const PciAddress a{0x10000, 0xe0, 0x1f, 7};
    EXPECT_EQ(a.domain_bus_text(), "10000:e0");
    EXPECT_EQ(a.device_text(), "1f");
    EXPECT_EQ(a.function_text(), "7");
}

TEST(PciAddress, OrderIsNumericDomainBusDeviceFunction) {
    std::vector<PciAddress> list = {
        {0x10000, 0, 0, 0}, {0, 0x82, 0, 0}, {0, 0x05, 0, 1}, {0, 0x05, 0, 0}, {0xffff, 0, 0, 0}, {0, 0x05, 1, 0}};
    std::sort(list.begin(), list.end());
    std::vector<std::string> texts;
    for (const PciAddress& a : list) texts.push_back(a.text());
    // Not the text order: "10000:..." sorts before "ffff:..." as text.
    EXPECT_EQ(texts, (std::vector<std::string>{"0000:05:00.0", "0000:05:00.1", "0000:05:01.0", "0000:82:00.0",
                                               "ffff:00:00.0", "10000:00:00.0"}));
    EXPECT_TRUE((PciAddress{0, 5, 0, 0}).same_device({0, 5, 0, 7}));
    EXPECT_FALSE((PciAddress{0, 5, 0, 0}).same_device({0, 5, 1, 0}));
}

TEST(PciIds, HexAndKey) {
    EXPECT_EQ(PciIds::hex(0xded1), "DED1");
    EXPECT_EQ(PciIds::hex(0x1a), "001A");
    EXPECT_EQ(PciIds::hex(0xffffffff), "FFFFFFFF");  // every digit of a large id
    EXPECT_EQ((PciIds{0xded1, 0x100, 0xded1, 0x1000}).key(), "DED1-0100-DED1-1000");
}

}  // namespace
