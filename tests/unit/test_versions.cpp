// Version texts: parsing, hexadecimal helpers, sort keys and version lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory/adapter_plan.h"
#include "inventory/versions.h"

namespace {

struct ParseCase {
    const char* text;
    uint32_t major, minor, release;
};

TEST(Versions, ParseversionsTable) {
    const ParseCase cases[] = {
        {"1.2.3", 1, 2, 3},
        {"10.8", 10, 8, 0},
        {"1.2.3456", 1, 2, 345},          // only three release characters count
        {"1.2.3.4", 1, 2, 34},            // later dots do not restart the release
        {"10.8.0.0.204", 10, 8, 2},
        {"1..3", 1, 0, 3},
        {"r1.2.3", 0, 2, 3},              // a letter in front reads as 0
        {"0x1A", 0, 0, 26},
        {"0x0A", 0, 0, 10},
        {"123", 0, 0, 0},
        {"", 0, 0, 0},
        {"1.2.3-beta", 1, 2, 3},
        {" 7.8.9", 7, 8, 9},              // leading blank skipped by the conversion
        {"1234.5678.9", 123, 567, 9},     // over-long fields keep three characters
        {"99999999999999999999.1.1", 999, 1, 1},
        {"-1.2.3", 4294967295u, 2, 3},    // a sign is read, stored unsigned
        {"1.0x10.3", 1, 0, 3},            // a dotted text never takes the hex form
        {"v0x12 34", 0, 0, 0x1234},       // the hex form reads every hex digit of the text
    };
    for (const auto& c : cases) {
        uint32_t maj = 77, min = 77, rel = 77;
        EXPECT_EQ(parseversions(c.text, maj, min, rel), 0) << c.text;
        EXPECT_EQ(maj, c.major) << c.text;
        EXPECT_EQ(min, c.minor) << c.text;
        EXPECT_EQ(rel, c.release) << c.text;
    }
}

TEST(Versions, HexHelpersTable) {
    EXPECT_EQ(hexadecimalToDecimal("0x1A"), 26u);
    EXPECT_EQ(hexadecimalToDecimal("0x12 34"), 0x1234u);
    EXPECT_EQ(hexadecimalToDecimal(""), 0u);
    EXPECT_EQ(hexadecimalToDecimal("123456789"), 0x23456789u);  // the ninth digit falls out
    EXPECT_EQ(hexadecimalToDecimal("\xff" "1\x80" "f"), 0x1fu);  // high-bit bytes are skipped

    struct AxCase {
        const char* text;
        int32_t value;
    } ax[] = {{"DED1", 57041}, {"0xDED1", 0}, {"abcd1", 43981}, {"31c7a", 0x31C7},
              {"12g4", 0x12},  {"", 0},       {"0DED1", 0x0DED}, {"ffff", 0xFFFF}};
    for (const auto& c : ax) EXPECT_EQ(axtoi(c.text), c.value) << c.text;
}

TEST(Versions, SortKeyTable) {
    struct KeyCase {
        int32_t maj, min, rel;
        int64_t key;
    } cases[] = {
        {10, 7, 0, 1070000000},  {1, 10, 0, 1100000000}, {1, 9, 5, 1950000000}, {9, 0, 0, 9000000000},
        {1, 2, 0, 1200000000},   {1, 20, 0, 1200000000}, {12, 0, 0, 1200000000}, {1, 2, 3, 1230000000},
        {12, 3, 0, 1230000000},  {999, 999, 999, 9999999990}, {0, 0, 0, 0},      {1, 20, 1, 1201000000},
        {1, 2, 10, 1210000000},  {-5, 1, 2, -512000000}, {0, 0, -1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(version_sort_key(c.maj, c.min, c.rel), c.key) << c.maj << "." << c.min << "." << c.rel;
}

nic_info adapter_with(const std::vector<std::string>& roms) {
    nic_info nic;
    for (const auto& rom : roms) {
        FwEntry e;
        e.rom = Version::parse(rom);
        e.pxmlName = rom;
        nic.fw.push_back(e);
    }
    return nic;
}

TEST(Versions, VersionListFollowsSortKeyNotComponents) {
    struct ListCase {
        std::vector<std::string> catalog;
        std::vector<std::string> rows;
    } cases[] = {
        {{"1.9.5", "1.10.0"}, {"1.10.0", "1.9.5"}},
        {{"10.7.0", "9.0.0"}, {"10.7.0", "9.0.0"}},
        {{"1.2.10", "1.20.1"}, {"1.20.1", "1.2.10"}},
        {{"12.0.0", "1.20.0"}, {"12.0.0", "1.20.0"}},  // equal keys: the later catalog entry ends last
        {{"1.20.0", "12.0.0"}, {"1.20.0", "12.0.0"}},
        {{"1.2.3", "12.3.0", "1.0.0"}, {"1.0.0", "12.3.0", "1.2.3"}},  // keys 5,5,1: third, second, first
        {{"1.4.0", "1.3.0"}, {"1.3.0", "1.4.0"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        VersionList list = build_version_list(adapter_with(c.catalog));
        EXPECT_EQ(list.rows, c.rows);
        ASSERT_EQ(list.keys.size(), list.rows.size());
        for (std::size_t i = 1; i < list.keys.size(); ++i) EXPECT_LE(list.keys[i - 1], list.keys[i]);
    }
}

TEST(Versions, VersionListStopsAtItsLimitAndKeepsRowsSigned) {
    std::vector<std::string> roms;
    for (int i = 0; i < 60; ++i) roms.push_back("1.0." + std::to_string(i));
    VersionList list = build_version_list(adapter_with(roms));
    ASSERT_EQ(list.rows.size(), kMaxVersions);
    // The first 50 catalog entries only, in sort-key order (1.0.10 before 1.0.2).
    EXPECT_EQ(list.rows.front(), "1.0.0");
    EXPECT_EQ(list.rows[1], "1.0.1");
    EXPECT_EQ(list.rows[2], "1.0.10");
    EXPECT_EQ(list.rows.back(), "1.0.9");
    for (const auto& row : list.rows) EXPECT_FALSE(row.size() == 6 && row.compare(0, 5, "1.0.5") == 0) << row;

    nic_info nic;
    FwEntry signed_fields;
    signed_fields.rom = {4294967295u, 4294967295u, 7};
    nic.fw.push_back(signed_fields);
    list = build_version_list(nic);
    ASSERT_EQ(list.rows.size(), 1u);
    EXPECT_EQ(list.rows[0], "-1.-1.7");
    EXPECT_LT(list.rows[0].size(), kVersionRowSize);
}

TEST(Versions, SortFwNeverReadsPastTheList) {
    nic_info nic = adapter_with({"3.0.0", "2.0.0", "1.0.0"});
    VersionList list;
    list.rows = {"3.0.0", "2.0.0"};
    list.keys = {3, 2};  // shorter than the adapter's entry count
    sort_fw(nic, list);
    EXPECT_EQ(list.rows, (std::vector<std::string>{"2.0.0", "3.0.0"}));
}

TEST(Versions, ValueTypeRowKeyAndOrder) {
    const Version v = Version::parse("1.20.3");
    EXPECT_EQ(v, (Version{1, 20, 3}));
    EXPECT_EQ(v.row(), "1.20.3");
    EXPECT_EQ(v.sort_key(), 1203000000);
    // Newer compares the fields as unsigned numbers; the row shows them signed.
    const Version high = Version::parse("-1.0.0");
    EXPECT_GT(high, (Version{999, 999, 999}));
    EXPECT_EQ(high.row(), "-1.0.0");
    EXPECT_LT((Version{1, 9, 5}), (Version{1, 10, 0}));
    EXPECT_EQ(Version::parse("0x1A"), (Version{0, 0, 26}));
}

TEST(Versions, EntryToFlashIsTheLastRowFromItsFirstEntry) {
    struct ChoiceCase {
        std::vector<std::string> catalog;
        std::optional<std::size_t> chosen;
    } cases[] = {
        {{}, std::nullopt},
        {{"1.4.0"}, 0},
        {{"1.3.0", "1.4.0", "1.4.0"}, 1},    // the first entry with the version
        {{"1.10.0", "1.9.5"}, 1},            // the sort key ranks 1.9.5 highest
        {{"12.0.0", "1.20.0"}, 1},           // equal keys: the later entry ends last
        {{"1.20.0", "12.0.0", "1.20.0"}, 0}, // keys level: its row is 1.20.0, first at 0
    };
    for (const auto& c : cases) {
        std::vector<Version> versions;
        for (const auto& rom : c.catalog) versions.push_back(Version::parse(rom));
        EXPECT_EQ(entry_to_flash(versions), c.chosen) << ::testing::PrintToString(c.catalog);
        EXPECT_EQ(entry_to_flash(adapter_with(c.catalog)), c.chosen);
    }
    // Only the first kMaxVersions entries are listed; an entry after them can
    // still not be chosen ahead of an earlier one with the same version.
    std::vector<std::string> roms(kMaxVersions, "1.0.0");
    roms.push_back("9.0.0");
    EXPECT_EQ(entry_to_flash(adapter_with(roms)), 0u);
}

// The plan of an adapter: the upgrade's is the entry entry_to_flash chooses,
// with that entry's two images; the deferred update's is the row's first.
TEST(Versions, AdapterPlansOfTheUpgradeAndTheDeferredUpdate) {
    struct PlanCase {
        std::vector<std::string> catalog;
        std::optional<std::size_t> upgrade, report;
    } cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{"1.4.0"}, 0, 0},
        {{"1.3.0", "1.4.0"}, 1, 0},
        {{"1.10.0", "1.9.5"}, 1, 0},
    };
    for (const auto& c : cases) {
        nic_info nic = adapter_with(c.catalog);
        nic.pbus_info = "0000:81:00.0";
        for (FwEntry& e : nic.fw) {
            e.pxmlFwImage = "a" + e.rom.row() + ".rom";
            e.pxmlFwImage2 = "b" + e.rom.row() + ".bin";
        }
        const std::pair<AdapterPlan, std::optional<std::size_t>> plans[] = {{upgrade_plan(nic), c.upgrade},
                                                                           {report_plan(nic), c.report}};
        for (const auto& [plan, chosen] : plans) {
            SCOPED_TRACE(::testing::PrintToString(c.catalog));
            EXPECT_EQ(plan.address, "0000:81:00.0");
            EXPECT_EQ(plan.chosen, chosen);
            if (!chosen) {
                EXPECT_FALSE(plan.first_image || plan.second_image || plan.chosen_version);
                continue;
            }
            const std::string version = c.catalog[*chosen];
            EXPECT_EQ(plan.chosen_version, version);
            EXPECT_EQ(plan.first_image, "a" + version + ".rom");
            EXPECT_EQ(plan.second_image, "b" + version + ".bin");
        }
    }
}

}  // namespace
