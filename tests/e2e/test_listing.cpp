// The installed firmware listing (`qelvex -c`) on a simulated host: the table
// of each known adapter, byte for byte, in sort-key order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/texts.h"
#include "simhost.h"

namespace {

// These column headings and the rule of 72 dashes repeat unchanged in every adapter table.
const std::string kHeadings =
    "     (Installed)           (Available)\n"
    "     Image      Version      Image        Version     \t Interface\n" +
    std::string(72, '-') + "\n";

// The output after the banner and the inventory's messages: from the first
// adapter table on.
std::string listing(const std::string& out) {
    // An output without any table gives an empty string, so the comparisons fail and show the
    // whole output.
    std::size_t at = out.find(" PCI-ID");
    return at == std::string::npos ? std::string() : out.substr(at);
}

// A catalog element for the default adapter (DED1-1234, device type abcd).
std::string entry(const std::string& name, const std::string& rom, const std::string& devid = "1234") {
    // The default devid 1234 matches adapter()'s default device. The three firmware file names are
    // derived from the entry name, for example "ZED 100.1".
    kit::CatalogEntry k;
    k.element = "fw";
    k.indent = "";
    k.name = name;
    k.devid = devid;
    k.rom = rom;
    k.fwFile1 = name + ".1";
    k.fwFile2 = name + ".2";
    k.fwFile3 = name + ".3";
    return k.xml();
}

std::string catalog(const std::string& body) { return kit::catalog_document({body}); }

// Builds one expected table. If no version is available, a single "Nothing" row follows the
// running version. Otherwise the first available version sits in the ROM row and each further one
// gets a continuation row, each row ending with the address. For example, {"1.3.0", "1.4.0"} gives
// two rows.
std::string block(const std::string& ids, const std::string& name, const std::string& running,
                  const std::vector<std::string>& available, const std::string& address) {
    std::string s = " PCI-ID              \t\tNIC\n" + ids + " \t" + name + " \n\n" + kHeadings;
    if (available.empty()) {
        s += "      ROM       " + running + "      ROM\t\tNothing\t\t" + address + "\n";
    } else {
        s += "      ROM       " + running + "       ROM\t  " + available[0] + "\t  " + address + "\n";
        for (std::size_t i = 1; i < available.size(); ++i)
            s += "                    \t\t\t  " + available[i] + "\t  " + address + "\n";
    }
    return s + "\n";
}

simhost::PciDevice adapter(const std::string& address, uint16_t device = 0x1234) {
    simhost::PciDevice d;
    d.address = address;
    d.device = device;
    return d;
}

TEST(Listing, OneAdapterByteForByte) {
    simhost::Host host;
    host.set_catalog(catalog(entry("ZED 100", "1.4.0") + entry("ZED 100b", "1.3.0")));
    host.add_device(adapter("0000:81:00.0"));
    auto r = host.run({"-c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The catalog lists 1.4.0 before 1.3.0, but the table shows 1.3.0 first, following the sort
    // key. The name shown is that of the first matching entry, "ZED 100".
    EXPECT_EQ(listing(r.out), block("DED1-1234-DED1-ABCD", "ZED 100", "1.2.3", {"1.3.0", "1.4.0"}, "0000:81:00.0"));
    EXPECT_EQ(host.flash_calls().size(), 0u);  // the listing changes nothing
}

TEST(Listing, VersionsFollowTheSortKey) {
    struct Case {
        std::vector<std::string> roms;
        std::vector<std::string> listed;
    } cases[] = {
        {{"1.2.10", "1.20.1"}, {"1.20.1", "1.2.10"}},
        {{"1.9.5", "1.10.0"}, {"1.10.0", "1.9.5"}},
        {{"9.0.0", "10.7.0"}, {"10.7.0", "9.0.0"}},
        {{"12.0.0", "1.20.0"}, {"12.0.0", "1.20.0"}},  // equal keys: the later catalog entry last
        {{"1.20.0", "12.0.0"}, {"1.20.0", "12.0.0"}},
        {{"1.2.3", "12.3.0", "1.0.0"}, {"1.0.0", "12.3.0", "1.2.3"}},
        {{"1.2.3456", "0x1A"}, {"0.0.26", "1.2.345"}},
    };
    for (const auto& c : cases) {
        simhost::Host host;
        std::string body;
        // Entries are named E0, E1 and so on, so the table's name column shows E0, the first
        // entry.
        for (std::size_t i = 0; i < c.roms.size(); ++i) body += entry("E" + std::to_string(i), c.roms[i]);
        host.set_catalog(catalog(body));
        host.add_device(adapter("0000:81:00.0"));
        auto r = host.run({"-c"});
        EXPECT_EQ(listing(r.out), block("DED1-1234-DED1-ABCD", "E0", "1.2.3", c.listed, "0000:81:00.0"));
    }
}

TEST(Listing, NoMatchingEntryShowsNothingAndLogsIt) {
    simhost::Host host;
    host.set_catalog(catalog(entry("Other", "1.0.0", "9999")));
    host.add_device(adapter("0000:81:00.0"));
    auto r = host.run({"-c"});
    EXPECT_EQ(r.status, 0);
    // With no entry for device 1234, the name column is empty and the table shows the "Nothing"
    // row. The miss is written to the event log under the error tag.
    EXPECT_EQ(listing(r.out), block("DED1-1234-DED1-ABCD", "", "1.2.3", {}, "0000:81:00.0"));
    std::string log = host.event_log();
    EXPECT_NE(log.find("] For 0000:81:00.0 no matching firmware file in XML\n\n"), std::string::npos) << log;
    // The tag is padded to 11 characters, the same width as kError in the report helpers.
    EXPECT_EQ(log.substr(0, 11), "[ERROR]    ");
}

TEST(Listing, SeveralAdaptersInTableOrder) {
    simhost::Host host;
    host.set_catalog(catalog(entry("ZED 100", "1.3.0") + entry("ZED 200", "2.0.0", "5678") +
                             entry("ZED 200", "2.1.0", "5678")));
    // Adapters are added at 82, 05 and 90, and the tables come out as 05, 82, 90. All of them
    // share the running version 2.0.0 set below.
    host.add_device(adapter("0000:82:00.0", 0x5678));
    host.add_device(adapter("0000:05:00.0"));
    host.add_device(adapter("0000:90:00.0", 0x9999));  // known, without catalog entries
    simhost::PciDevice other = adapter("0000:07:00.0");
    other.vendor = 0x1BAD;  // listed by the inventory, not probed, not in the listing
    host.add_device(other);
    host.set_version_output("Loader File Version: 2.0.0\n");
    auto r = host.run({"-c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(listing(r.out), block("DED1-1234-DED1-ABCD", "ZED 100", "2.0.0", {"1.3.0"}, "0000:05:00.0") +
                                  block("DED1-5678-DED1-ABCD", "ZED 200", "2.0.0", {"2.0.0", "2.1.0"}, "0000:82:00.0") +
                                  block("DED1-9999-DED1-ABCD", "", "2.0.0", {}, "0000:90:00.0"));
    EXPECT_NE(r.out.find("Interface 0000:07:00.0 is not Dediv ZED one.\n"), std::string::npos);
}

TEST(Listing, LimitsOfTheVersionTableAndOfTheEntries) {
    simhost::Host host;
    std::string body;
    // 120 entries for one adapter, with minors 0 to 119. Only the first 50 entries in catalog
    // order reach the table.
    for (int i = 0; i < 120; ++i) body += entry("E" + std::to_string(i), "3." + std::to_string(i) + ".1");
    host.set_catalog(catalog(body));
    host.add_device(adapter("0000:81:00.0"));
    auto r = host.run({"-c"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> listed;
    for (int i = 0; i < 50; ++i) listed.push_back("3." + std::to_string(i) + ".1");  // the first 50 entries
    std::sort(listed.begin(), listed.end(), [](const std::string& a, const std::string& b) {
        // For example, "3.12.1" gives digits "3121", padded to 3121000000. Minor 1 gives
        // 3110000000, which sorts after minor 10's 3101000000.
        auto key = [](const std::string& v) {  // "3" + minor + "1", padded to ten digits (all distinct)
            std::string digits = "3" + v.substr(2, v.size() - 4) + "1";
            return std::stoll((digits + "0000000000").substr(0, 10));
        };
        return key(a) < key(b);
    });
    EXPECT_EQ(listing(r.out), block("DED1-1234-DED1-ABCD", "E0", "1.2.3", listed, "0000:81:00.0"));
}

TEST(Listing, OddEntriesAreListedSafely) {
    // Entries without rom read as 0.0.0; an entry without a name leaves the
    // name column empty; huge names are cut with the message line.
    simhost::Host host;
    // The first element has no name and no rom. It is listed with an empty name and version 0.0.0.
    // The second has a 2000-character name.
    host.set_catalog(catalog(
        "<fw venid=\"DED1\" devid=\"1234\" subvenid=\"x\" DEVICE_TYPE=\"abcd\" subdevid=\"x\"/>\n" +
        entry(std::string(2000, 'N'), "1.0.0", "5678")));
    host.add_device(adapter("0000:81:00.0"));
    host.add_device(adapter("0000:82:00.0", 0x5678));
    auto r = host.run({"-c"});
    EXPECT_EQ(r.status, 0);
    // The message line holds 499 characters.
    const std::string ids2 = "DED1-5678-DED1-ABCD \t";
    // ids2 is 21 characters, so the cut line keeps 478 N's, making 499 in all.
    const std::string name_line = " PCI-ID              \t\tNIC\n" + ids2 + std::string(499 - ids2.size(), 'N');
    std::string out = listing(r.out);
    // Compares only the first table, up to the second " PCI-ID".
    EXPECT_EQ(out.substr(0, out.find(" PCI-ID", 1)),
              block("DED1-1234-DED1-ABCD", "", "1.2.3", {"0.0.0"}, "0000:81:00.0"));
    EXPECT_NE(out.find(name_line + kHeadings), std::string::npos) << out;
}

TEST(Listing, BadCatalogsNeverCrash) {
    const std::string big(200000, 'v');
    // In turn: empty, not XML, cut off mid-tag, 200000-character attributes, 5000 open brackets,
    // and nested entities that would expand the name to 4 × 10^6 characters.
    const std::vector<std::string> catalogs = {
        "",
        "not xml at all",
        "<catalog>" + entry("A", "1.0.0") + "<fw name=\"B\" venid=\"DED1\" <<<",
        "<catalog><fw name=\"" + big + "\" venid=\"DED1\" devid=\"1234\" subvenid=\"x\" DEVICE_TYPE=\"abcd\" "
        "subdevid=\"x\" rom=\"" + big + "\" fwFile1=\"" + big + "\"/></catalog>",
        "<catalog>" + std::string(5000, '<') + "</catalog>",
        "<?xml version=\"1.0\"?><!DOCTYPE c [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">]>"
        "<c><fw name=\"&f;&f;&f;&f;\" venid=\"DED1\" devid=\"1234\" subvenid=\"x\" DEVICE_TYPE=\"abcd\" "
        "subdevid=\"x\" rom=\"1.0.0\"/></c>",
    };
    for (const auto& xml : catalogs) {
        simhost::Host host;
        host.set_catalog(xml);
        host.add_device(adapter("0000:81:00.0"));
        // The last argument raises the run limit to 30, leaving room for the large inputs.
        auto r = host.run({"-c"}, std::nullopt, 30);
        EXPECT_EQ(r.status, 0) << xml.substr(0, 80) << "\n" << r.err;
        // Whatever the catalog, the adapter's row must still end with its address and a blank
        // line, and stderr must stay empty.
        EXPECT_NE(listing(r.out).find("0000:81:00.0\n\n"), std::string::npos) << xml.substr(0, 80);
        EXPECT_EQ(r.err, "") << xml.substr(0, 80);
    }
}

}  // namespace
