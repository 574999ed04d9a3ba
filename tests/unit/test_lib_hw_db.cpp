// Adapter hardware database and the byte substitution codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "hostutil/host_utilities.h"
#include "hostutil/encode_string.h"

namespace {

constexpr int32_t kVendor = 0xDED1;

// Checks the codec across all 256 byte values. Encoding changes the text and gives each byte a
// distinct code, and decoding restores it. Running decode then encode also restores the text, so
// each direction undoes the other.
TEST(Codec, RoundTripOverAllByteValues) {
    std::array<char, 256> original;
    for (int b = 0; b < 256; ++b) original[static_cast<std::size_t>(b)] = static_cast<char>(b);

    std::array<char, 256> text = original;
    encode_string(text, 256);
    EXPECT_NE(text, original);
    std::array<bool, 256> seen{};
    for (char c : text) seen[static_cast<unsigned char>(c)] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);  // no two values share a code
    decode_string(text, 256);
    EXPECT_EQ(text, original);

    decode_string(text, 256);
    encode_string(text, 256);
    EXPECT_EQ(text, original);
}

// A length of zero or below changes nothing. A length of 3 changes only the first three bytes, and
// a length past the span is held to the span's five bytes.
TEST(Codec, LengthLimits) {
    // Guard bytes around the five-byte text show nothing else is written.
    char buf[9] = {'#', '#', 'a', 'b', 'c', 'd', 'e', '#', '#'};
    std::span<char> text(buf + 2, 5);

    encode_string(text, 0);
    decode_string(text, -4);
    EXPECT_EQ(std::string(buf, 9), "##abcde##");

    encode_string(text, 3);
    EXPECT_NE(std::string(buf + 2, 3), "abc");
    EXPECT_EQ(std::string(buf + 5, 4), "de##");
    decode_string(text, 3);
    EXPECT_EQ(std::string(buf, 9), "##abcde##");

    encode_string(text, 1000);  // held to the text
    EXPECT_EQ(std::string(buf, 2), "##");
    EXPECT_EQ(std::string(buf + 7, 2), "##");
    decode_string(text, 1000);
    EXPECT_EQ(std::string(buf, 9), "##abcde##");
}

// Reads up to the first NUL or the whole array, since a name may fill the array with no
// terminator.
std::string inf_name_of(const nic_hw_db_t& rec) {
    return std::string(rec.inf_name.data(), strnlen(rec.inf_name.data(), rec.inf_name.size()));
}

// A lookup that matches all four ids fills rec with a copy of the model and returns 0.
TEST(HwDb, CopyOfAModel) {
    std::unique_ptr<nic_hw_db_t> rec;
    const int32_t ven = kVendor, dev = 0x0100, sub_ven = kVendor, sub_dev = 0x1000;
    ASSERT_EQ(get_db_struct_info(ven, dev, sub_ven, sub_dev, rec), 0);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->pci_ven, kVendor);
    EXPECT_EQ(rec->pci_dev, 0x0100);
    EXPECT_EQ(rec->pci_sub_dev, 0x1000);
    EXPECT_EQ(rec->poem, "Dediv Rovi-Zuri");
    EXPECT_EQ(rec->ppca_part_number, "PCA-ZD0100-001");
    EXPECT_EQ(rec->pspares_part_number, "SP-ZD0100-001");
    EXPECT_EQ(rec->pboard_rev, "A0");
    EXPECT_EQ(rec->pport_type, "1x QSFP28");
    EXPECT_EQ(rec->pbus_type, "PCIe Gen3 x16");
    EXPECT_EQ(rec->inf_name_len, 16);
    EXPECT_EQ(inf_name_of(*rec), "zedfa_zf100s.inf");

    // The copy belongs to the caller: changing it leaves the table alone,
    // and a second copy is decoded again from the stored name.
    rec->inf_name.fill('\0');
    *rec->poem = "changed";
    std::unique_ptr<nic_hw_db_t> again;
    ASSERT_EQ(get_db_struct_info(ven, dev, sub_ven, sub_dev, again), 0);
    EXPECT_EQ(inf_name_of(*again), "zedfa_zf100s.inf");
    EXPECT_EQ(again->poem, "Dediv Rovi-Zuri");

    // Freeing resets the pointer. A second call on the now empty pointer, and a call with nullptr,
    // both leave everything as it is.
    free_db_struct_info(&rec);
    EXPECT_FALSE(rec);
    free_db_struct_info(&rec);  // a pointer to none: nothing happens
    free_db_struct_info(nullptr);
}

// A result of 0 means found and 1 means no match.
struct LookupCase {
    const char* what;
    int32_t ven, dev, sub_ven, sub_dev;
    int32_t result;
    const char* board_rev;  // of the copy, when found
    const char* inf;        // decoded INF name, when found
};

// Every one of the four ids must match in its own position, so a single wrong or swapped id gives
// 1. non_zq_nic is expected to return the same code as the lookup.
TEST(HwDb, Lookups) {
    const LookupCase cases[] = {
        // Rows 5 and 110 share their ids; the earlier one answers.
        {"first row wins", kVendor, 0x0100, kVendor, 0x1005, 0, "A0", "zedfa_zf100sa.inf"},
        {"last family", kVendor, 0x0500, kVendor, 0x1709, 0, "C0", "zedfa_zfmza.inf"},
        {"no INF name", kVendor, 0x05FF, kVendor, 0x1F01, 0, "X1", ""},
        {"unknown device", kVendor, 0x0999, kVendor, 0x1000, 1, nullptr, nullptr},
        {"three of four ids", kVendor, 0x0100, 0x1BAD, 0x1000, 1, nullptr, nullptr},
        {"other vendor", 0x1BAD, 0x0100, kVendor, 0x1000, 1, nullptr, nullptr},
        {"swapped ids", 0x0100, kVendor, kVendor, 0x1000, 1, nullptr, nullptr},
    };
    for (const LookupCase& c : cases) {
        // Starts non-empty to show that a failed lookup clears the pointer.
        std::unique_ptr<nic_hw_db_t> rec = std::make_unique<nic_hw_db_t>();  // set to none when nothing matches
        EXPECT_EQ(get_db_struct_info(c.ven, c.dev, c.sub_ven, c.sub_dev, rec), c.result) << c.what;
        EXPECT_EQ(non_zq_nic(c.ven, c.dev, c.sub_ven, c.sub_dev), c.result) << c.what;
        if (c.result != 0) {
            EXPECT_FALSE(rec) << c.what;
            continue;
        }
        ASSERT_TRUE(rec) << c.what;
        EXPECT_EQ(rec->pboard_rev, c.board_rev) << c.what;
        EXPECT_EQ(inf_name_of(*rec), c.inf) << c.what;
        // The stored length must equal the length of the decoded name.
        EXPECT_EQ(rec->inf_name_len, static_cast<int32_t>(std::strlen(c.inf))) << c.what;
    }
}

// A model with no INF name gets length 0, and its name array stays all zero bytes instead of being
// decoded.
TEST(HwDb, ModelWithoutInfNameKeepsItAsStored) {
    std::unique_ptr<nic_hw_db_t> rec;
    ASSERT_EQ(get_db_struct_info(kVendor, 0x05FF, kVendor, 0x1F00, rec), 0);
    EXPECT_EQ(rec->inf_name_len, 0);
    EXPECT_EQ(rec->inf_name, (std::array<char, kInfNameSize>{}));
}

TEST(HwDb, EveryFamilyDecodesToPlainNames) {
    // A sample of each family: the stored names decode to printable INF names.
    const int32_t devices[] = {0x0100, 0x0101, 0x0200, 0x0201, 0x0250, 0x0400, 0x0401, 0x0500};
    for (std::size_t f = 0; f < std::size(devices); ++f) {
        for (int32_t k : {0, 3, 9}) {
            std::unique_ptr<nic_hw_db_t> rec;
            // Family index f and sample k give the sub-device id, e.g. f = 2 (device 0x0200) and k
            // = 9 give 0x1209.
            const int32_t sub_dev = 0x1000 + static_cast<int32_t>(f) * 0x100 + k;
            ASSERT_EQ(get_db_struct_info(kVendor, devices[f], kVendor, sub_dev, rec), 0) << std::hex << sub_dev;
            const std::string name = inf_name_of(*rec);
            EXPECT_EQ(name.size(), static_cast<std::size_t>(rec->inf_name_len));
            EXPECT_TRUE(name.starts_with("zedfa_zf") && name.ends_with(".inf")) << name;
        }
    }
}

// Each release empties the string members and keeps the plain values: link_status, prefix length
// and scope.
TEST(HwDb, ReleaseOfDriverAndAddressRecords) {
    ethtool_info et;
    et.pdriver_name = "zedfa";
    et.pbus_info = "0000:03:00.0";
    et.link_status = link_up;
    free_ethtool_info_members(et);
    EXPECT_FALSE(et.pdriver_name || et.pdriver_version || et.pfirmware_version || et.pbus_info);
    EXPECT_EQ(et.link_status, link_up);

    dynamic_interface_info_t ifi;
    ifi.pip_addr = "10.0.0.2";
    ifi.pipv6_addr = "fe80::1";
    ifi.pipv6_refix_length = 64;
    ifi.ipv6_scope = ipv6_link_scope;
    free_dynamic_interface_info(ifi);
    EXPECT_FALSE(ifi.pip_addr || ifi.pnetmask || ifi.pbroadcast || ifi.pcurrent_mac || ifi.pipv6_addr ||
                 ifi.pipv6_shorthand_addr);
    EXPECT_EQ(ifi.pipv6_refix_length, 64u);
    EXPECT_EQ(ifi.ipv6_scope, ipv6_link_scope);
}

}  // namespace
