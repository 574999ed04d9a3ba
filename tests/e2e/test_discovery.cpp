// Adapter discovery on a simulated host, through `qelvex -c`: enumeration
// (class match, order, one function per device, vendor names), the probes,
// the error list file and the failures that end the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "kit/texts.h"
#include "simhost.h"

namespace {

// The line every -c listing starts with, right after the banner, whether or not anything was
// found.
const std::string kHeading = "List of RoviZuri Adapters detected on the Server.................\n";
// A catalog with one entry offering ROM 1.3.0; the listing lines checked in
// RunningVersionFromTheToolOutput end with that 1.3.0 column. The lambda runs once, at static
// initialization.
const std::string kCatalog = [] {
    kit::CatalogEntry e;
    e.element = "fw";
    e.indent = "";
    e.name = "ZED 100";
    e.rom = "1.3.0";
    e.fwFile1 = "a.bin";
    e.fwFile2 = "b.bin";
    e.fwFile3 = "c.bin";
    return kit::catalog_document({e.xml()});
}();

// The output after the banner.
std::string body(const std::string& out) { return kit::after_banner(out); }

// "/tmp/dataXXXXXX" as the run saw it.
std::string error_list_name(const simhost::Host& host) {
    // Looks through the files the run left in the host's temporary directory for one named "data"
    // plus six more characters. Returns "(none)" when there is no such file, so an expectation
    // built from it cannot match a real name.
    for (const auto& p : host.tmp_files()) {
        std::string name = p.filename().string();
        if (name.size() == 10 && name.rfind("data", 0) == 0) return "/tmp/" + name;
    }
    return "(none)";
}

// The hint names the run's own error list file, so it must be built after host.run, not before.
std::string notice(const simhost::Host& host) {
    return "\nIf Device Type or FW_Version is not found for some interfaces, please check " + error_list_name(host) +
           "\n\n";
}

// The defaults are the version and sub-device ID that the tests expect when they leave the host's
// probe output and sysfs files alone. The address appears twice: once as the key and once as
// BUS_INFO.
std::string card_info(const std::string& address, const std::string& version = "1.2.3",
                      const std::string& type = "abcd") {
    return "\nDediv ZED Card info for " + address + " = FW_VERSION " + version + ", BUS_INFO " + address +
           ", Sub_Device_ID " + type + "\n\n";
}

// 0x020800 is the class that discovery lists; NoFabricDevice and the "other class" device show
// that 0x020000 is passed over.
simhost::PciDevice device(const std::string& address, uint16_t vendor = simhost::kDedivVendor,
                          uint32_t class_code = 0x020800) {
    simhost::PciDevice d;
    d.address = address;
    d.vendor = vendor;
    d.class_code = class_code;
    return d;
}

// With no matching device, -c still exits 0. It prints the empty-list notice and reports
// get_interface_list's failure on standard error. The error list stays empty, and no version probe
// runs.
TEST(Discovery, NoFabricDevice) {
    simhost::Host host;
    host.set_catalog(kCatalog);
    host.add_device(device("0000:03:00.0", simhost::kDedivVendor, 0x020000));  // an Ethernet controller
    auto r = host.run({"-c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(body(r.out), "NO Interface Found\n" + kHeading + notice(host));
    EXPECT_EQ(r.err, "\n\nFWUPG_ERROR: get_interface_list filed RC = 1\ndediv_ZED,1170\n\n");
    EXPECT_EQ(host.error_list(), "");
    EXPECT_EQ(host.version_queries(), 0);
}

// Seven devices are added out of order. Four are listed, sorted by address: 81:00.1 goes as a
// second function of 81:00, 0100:01:00.0 for its domain, and 03:00.0 for its class. The other
// vendor's device is listed under its own name but not probed.
TEST(Discovery, SortsThinsAndFiltersByClassAndDomain) {
    simhost::Host host;
    host.set_catalog(kCatalog);
    host.add_device(device("0000:82:00.0"));
    host.add_device(device("0000:81:00.1"));
    host.add_device(device("0000:81:00.0"));
    host.add_device(device("0000:05:00.0"));
    host.add_device(device("0000:03:00.0", simhost::kDedivVendor, 0x020000));  // other class
    host.add_device(device("0100:01:00.0"));                                    // domain above 0xFF
    host.add_device(device("0000:90:00.0", 0x1BAD));                            // other vendor
    auto r = host.run({"-c"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string out = body(r.out);
    std::string expected_head = kHeading +
                                "[0] 0000:05:00.0 Dediv Rovi-Zuri Corporation\n"
                                "[1] 0000:81:00.0 Dediv Rovi-Zuri Corporation\n"
                                "[2] 0000:82:00.0 Dediv Rovi-Zuri Corporation\n"
                                "[3] 0000:90:00.0 Other Fabric Co\n" +
                                notice(host) + card_info("0000:05:00.0") + card_info("0000:81:00.0") +
                                card_info("0000:82:00.0") + "Interface 0000:90:00.0 is not Dediv ZED one.\n";
    // Only the head is compared; the firmware table that follows depends on the catalog.
    EXPECT_EQ(out.substr(0, expected_head.size()), expected_head) << out;
    EXPECT_EQ(host.version_queries(), 3);  // the other vendor's device is not probed
    EXPECT_EQ(host.error_list(), "");
}

TEST(Discovery, AtMostOneHundredDevicesInAddressOrder) {
    simhost::Host host;
    host.set_catalog(kCatalog);
    // Adds 105 devices in falling order, at buses 0x78 down to 0x10. After sorting, index 99 is
    // bus 0x10 + 99 = 0x73. So 0x74, the 101st device, must be missing from the listing.
    for (int i = 104; i >= 0; --i) {
        char address[16];
        std::snprintf(address, sizeof address, "0000:%02x:00.0", i + 0x10);
        host.add_device(device(address, 0x1BAD));
    }
    auto r = host.run({"-c"});
    EXPECT_EQ(r.status, 0);
    std::string out = body(r.out);
    EXPECT_NE(out.find("[0] 0000:10:00.0 Other Fabric Co\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[99] 0000:73:00.0 Other Fabric Co\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[100]"), std::string::npos);
    EXPECT_EQ(out.find("0000:74:00.0"), std::string::npos);
}

// The name test accepts both "dediv corporation" and "Dediv Rovi-Zuri Corporation", and libpci's
// numeric fallback "Vendor ded1". A name without that word is shown but not probed.
TEST(Discovery, DedivTestByNameAndByIdFallback) {
    struct Case {
        std::optional<std::string> name;
        std::string shown;
        bool dediv;
    } cases[] = {
        {std::nullopt, "Vendor ded1", true},  // not in the id database: libpci's fallback text
        {"dediv corporation", "dediv corporation", true},
        {"Someone Else Inc", "Someone Else Inc", false},
        {std::string(80, 'L'), std::string(49, 'L'), false},  // long names are cut to 49 characters
    };
    for (const auto& c : cases) {
        simhost::Host host;
        host.set_catalog(kCatalog);
        host.set_vendor_name(simhost::kDedivVendor, c.name);
        host.add_device(device("0000:81:00.0"));
        auto r = host.run({"-c"});
        EXPECT_EQ(r.status, 0);
        std::string out = body(r.out);
        std::string head = kHeading + "[0] 0000:81:00.0 " + c.shown + "\n" + notice(host);
        EXPECT_EQ(out.substr(0, head.size()), head) << out;
        std::string next = c.dediv ? card_info("0000:81:00.0") : "Interface 0000:81:00.0 is not Dediv ZED one.\n";
        EXPECT_EQ(out.substr(head.size(), next.size()), next) << out;
        // Only an adapter taken as Dediv gets a version query.
        EXPECT_EQ(host.version_queries(), c.dediv ? 1 : 0);
    }
}

TEST(Discovery, ProbeFailuresGoToTheErrorListFile) {
    const std::string missing = "\n\nFWUPG_ERROR: Sub device ID or FW_Version is not found for 0000:81:00.0 interface\n";
    struct Case {
        std::string version_output;
        std::optional<std::string> lspci;  // a fake /sbin/lspci
        std::string error_list;
    } cases[] = {
        {"no version here\n", std::nullopt,
         "\n\nFWUPG_ERROR: get_firmware_info filed RC = 1\ndediv_ZED,1225\n\n" + missing},
        // A version line without version characters: an empty text still counts.
        {"Loader File Version: none\n", std::nullopt, "\n\nFWUPG_ERROR: get_firmware_info filed RC = 1\ndediv_ZED,1225\n\n"},
        {"Loader File Version: 1.2.3\n", "#!/bin/sh\necho 'lspci: nothing'\n",
         "\n\nFWUPG_ERROR: get_firmware_info filed RC = 1\ndediv_ZED,1233\n\n" + missing},
    };
    for (const auto& c : cases) {
        simhost::Host host;
        host.set_catalog(kCatalog);
        host.set_version_output(c.version_output);
        // Without a fake, the host's default /sbin/lspci answers.
        if (c.lspci) host.set_sbin_lspci(c.lspci);
        host.add_device(device("0000:81:00.0"));
        auto r = host.run({"-c"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(host.error_list(), c.error_list) << c.version_output;
        std::string out = body(r.out);
        // An unprobed adapter is left out of the listing.
        EXPECT_EQ(out.find("PCI-ID") == std::string::npos, c.error_list.find("not found") != std::string::npos)
            << out;
    }
}

// Two runs with failing probes must leave two separate lists. Each list is readable by its owner
// only, so no run reuses or removes an earlier list.
TEST(Discovery, ErrorListFileIsNewPrivateAndLeftInPlace) {
    simhost::Host host;
    host.set_catalog(kCatalog);
    host.add_device(device("0000:81:00.0"));
    host.set_version_output("garbage\n");
    host.run({"-c"});
    host.run({"-c"});
    std::vector<std::filesystem::path> lists;
    for (const auto& p : host.tmp_files())
        if (p.filename().string().rfind("data", 0) == 0) lists.push_back(p);
    // Any file starting with "data" counts here, so the two runs must have created exactly two.
    ASSERT_EQ(lists.size(), 2u);  // one per run, both kept
    for (const auto& p : lists) {
        struct stat sb {};
        ASSERT_EQ(stat(p.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0600u) << p;
        EXPECT_EQ(p.filename().string().size(), 10u);
    }
}

// The fake lspci lists where its open descriptors lead. Neither the error list nor the event log
// may be among them. The ASSERT_NE shows that the script really ran.
TEST(Discovery, ProbeToolsDoNotInheritTheErrorListFile) {
    simhost::Host host;
    host.set_catalog(kCatalog);
    host.add_device(device("0000:81:00.0"));
    // The fake lspci records where each of its open descriptors leads.
    host.set_sbin_lspci("#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > ./lspci_fds\n"
                        "printf '\\tSubsystem: ded1:abcd\\n'\n");
    auto r = host.run({"-c"});
    EXPECT_EQ(r.status, 0);
    std::string fds = host.read_file("lspci_fds");
    ASSERT_NE(fds, "");
    EXPECT_EQ(fds.find("/tmp/data"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("dediv_ZED.log"), std::string::npos) << fds;
}

TEST(Discovery, LspciAtSbinIsRunUnchanged) {
    simhost::Host host;
    host.set_catalog(kCatalog);
    host.add_device(device("0000:81:00.0"));
    host.set_sbin_lspci("#!/bin/sh\necho \"$@\" > ./lspci_args\nprintf '0000:81:00.0 0208: ded1:1234\\n"
                        "\\tSubsystem: ded1:beef\\n\\tFlags: fast\\n'\necho oops >&2\n");
    auto r = host.run({"-c"});
    EXPECT_EQ(r.status, 0);
    // The arguments reach lspci exactly as "-nv -s <address>", in that order.
    EXPECT_EQ(host.read_file("lspci_args"), "-nv -s 0000:81:00.0\n");
    // The device type comes from the Subsystem line, "beef". The earlier ID line and the later
    // Flags line are ignored, and lspci's standard error does not reach qelvex's.
    EXPECT_NE(body(r.out).find(card_info("0000:81:00.0", "1.2.3", "beef")), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// Each case gives the probe output, the version shown in the card info line, and the running
// version shown in the listing. The second case shows that the lowercase line is taken before the
// later capitalized one, and that "-beta" is cut off. The last case cuts 60 digits to 49, which
// are then listed as 0.0.0.
TEST(Discovery, RunningVersionFromTheToolOutput) {
    struct Case {
        std::string output;
        std::string version;   // as printed in the card info line
        std::string running;   // as listed
    } cases[] = {
        {"Loader File Version: 10.8.0.0.204\n", "10.8.0.0.204", "10.8.2"},
        {"banner\nloader file version: 1.2.3-beta\nLoader File Version: 9.9.9\n", "1.2.3", "1.2.3"},
        {std::string(700, '=') + "\nLoader File Version: 4.5.6", "4.5.6", "4.5.6"},  // long line, no line end
        {"Loader File Version: " + std::string(60, '8') + "\n", std::string(49, '8'), "0.0.0"},
    };
    for (const auto& c : cases) {
        simhost::Host host;
        host.set_catalog(kCatalog);
        host.set_version_output(c.output);
        host.add_device(device("0000:81:00.0"));
        auto r = host.run({"-c"});
        EXPECT_EQ(r.status, 0);
        std::string out = body(r.out);
        EXPECT_NE(out.find(card_info("0000:81:00.0", c.version)), std::string::npos) << out;
        // The catalog's ROM 1.3.0 and the adapter address close each listing line.
        EXPECT_NE(out.find("      ROM       " + c.running + "       ROM\t  1.3.0\t  0000:81:00.0\n"), std::string::npos)
            << out;
    }
}

TEST(Discovery, UnreadableSysfsIdsEndTheRun) {
    simhost::Host host;
    host.set_catalog(kCatalog);
    host.add_device(device("0000:81:00.0"));
    // Removing subsystem_device makes the sysfs read fail with errno 2, while lspci still reports
    // a subsystem.
    host.set_sysfs_file("0000:81:00.0", "subsystem_device", std::nullopt);
    // lspci itself would fall back on the configuration space.
    host.set_sbin_lspci("#!/bin/sh\nprintf '\\tSubsystem: ded1:abcd\\n'\n");
    auto r = host.run({"-c"});
    EXPECT_EQ(r.status, 1);
    // The open failure is reported first, then the RC = 1 line with its own source line. The run
    // exits 1 after the card info line, before any firmware table.
    EXPECT_EQ(r.err,
              "ERROR: could not open /sys/bus/pci/devices/0000:81:00.0/subsystem_device (errno=2), "
              "common_utilities,688\n"
              "\n\nFWUPG_ERROR: RC = 1\ndediv_ZED,1301\n\n");
    std::string out = body(r.out);
    EXPECT_EQ(out, kHeading + "[0] 0000:81:00.0 Dediv Rovi-Zuri Corporation\n" + notice(host) +
                       card_info("0000:81:00.0"));
}

// A subsystem_device file that cannot be scanned reads as 0000 instead of ending the run. The
// value is read as hex with or without "0x", and printed in capitals as the fourth ID.
TEST(Discovery, SysfsIdsThatDoNotScanReadAsZero) {
    struct Case {
        std::string content;
        std::string ids;
    } cases[] = {
        {"", "DED1-1234-DED1-0000"},
        {"garbage\n", "DED1-1234-DED1-0000"},
        {"0xabcd\n", "DED1-1234-DED1-ABCD"},
        {"ABCD", "DED1-1234-DED1-ABCD"},
    };
    for (const auto& c : cases) {
        simhost::Host host;
        host.set_catalog(kCatalog);
        host.add_device(device("0000:81:00.0"));
        host.set_sysfs_file("0000:81:00.0", "subsystem_device", c.content);
        auto r = host.run({"-c"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(body(r.out).find(c.ids + " \t"), std::string::npos) << r.out;
    }
}

// A missing catalog exits 1 with nothing on standard error. The event log's last entry names the
// catalog path, and no table is printed.
TEST(Discovery, MissingCatalogEndsTheRunWithAnEvent) {
    simhost::Host host;
    host.remove_catalog();
    host.add_device(device("0000:81:00.0"));
    auto r = host.run({"-c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(body(r.out).find("PCI-ID"), std::string::npos);
    std::string log = host.event_log();
    // The timestamp has the same fixed asctime-like shape that EventLogLineFormat checks.
    std::regex last_line("\\[ERROR\\]     \\[\\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\\] "
                         "Unable to open nic_fw/NICFWData\\.xml\n\n$");
    EXPECT_TRUE(std::regex_search(log, last_line)) << log;
}

// The only device belongs to another vendor, so the catalog is never looked up. The run exits 0,
// and no "Unable to open" event is written.
TEST(Discovery, CatalogIsReadOnlyWhenAnAdapterIsLookedUp) {
    // No probed Dediv adapter: the missing catalog is never opened.
    simhost::Host host;
    host.remove_catalog();
    host.add_device(device("0000:81:00.0", 0x1BAD));
    auto r = host.run({"-c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(host.event_log().find("Unable to open"), std::string::npos);
}

}  // namespace
