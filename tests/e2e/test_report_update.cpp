// Deferred update (-u FILE, -su FILE) on the simulated host: what a report
// flashes, how devices count as errors, and reports that are missing,
// broken, oversized or hostile.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_report_common.h"

using namespace report_test;

namespace {

using Calls = std::vector<simhost::ToolCall>;

// Builds the two tool calls one device is expected to get, in order: the "-o" write with the rom
// image, then the "-b" write with the bin image. Tests compare whole ordered vectors, so a swapped
// order fails. In the first test, flashes_of(..., "1.3.0") is paired with printed commands naming
// zaz_1_3_0.rom and zaz_1_3_0.bin.
Calls flashes_of(const std::string& address, const std::string& rom) {
    return {flash_call(address, "-o", image_of(rom, "rom")), flash_call(address, "-b", image_of(rom, "bin"))};
}

// Builds the exact line the run prints for one tool call. `which` carries the write switch as well
// as the image switch, so for the "-o" call it is "-w -o". The trailing newline makes the search
// match only up to the line's end.
std::string command_line(const std::string& address, const std::string& which, const std::string& image) {
    return "Command Executed: ./nic_fw/zer1_azevi -S -d /sys/bus/pci/devices/" + address + "/resource0 " + which +
           " ./nic_fw/" + image + "\n";
}

// Catalog and report both carry two entries matching the adapter. The long form, the silent form
// and the slash form must all flash the entry listed first (1.3.0), not the newer one.
TEST(ReportUpdate, ExampleReportFlashesTheFirstMatchingEntry) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-u", "nicdiscovery.xml"}, std::vector<std::string>{"-su", "nicdiscovery.xml"},
          std::vector<std::string>{"/u", "nicdiscovery.xml"}}) {
        // Each spelling gets a fresh host, so flash calls and the event log do not carry over from
        // the previous pass.
        simhost::Host host;
        // The newer entry comes second: the images of the first are flashed.
        example_host(host, {catalog_entry("1A2B", "abcd", "1.3.0"), catalog_entry("1A2B", "abcd", "1.4.0")});
        host.write_file("nicdiscovery.xml", example_report());
        auto r = host.run(words);
        EXPECT_EQ(r.status, 0) << words[0] << r.out << r.err;
        EXPECT_EQ(host.flash_calls(), flashes_of("0000:af:00.0", "1.3.0")) << words[0];
        EXPECT_NE(r.out.find(command_line("0000:af:00.0", "-w -o", "zaz_1_3_0.rom")), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(command_line("0000:af:00.0", "-w -b", "zaz_1_3_0.bin")), std::string::npos) << r.out;
        EXPECT_EQ(host.version_queries(), 0) << "no inventory runs in this mode";
        std::string log = host.event_log();
        EXPECT_EQ(log.find(kError), std::string::npos) << log;
        // One success per image: the rom write and the bin write.
        EXPECT_EQ(count_of(log, "Upgrade SUCCESS\n"), 2) << log;
    }
}

// The action decides by a substring test; every selected action flashes the
// first matching entry; "Nothing" counts as no error.
TEST(ReportUpdate, ActionValues) {
    struct Case {
        const char* action;
        bool flashed;
    };
    // The match is case-sensitive and needs the exact word: "no-upgrade" contains "upgrade" and
    // flashes, while "Upgrade" and "up grade" do not.
    const std::vector<Case> cases = {
        {"upgrade", true},   {"rewrite", true},  {"downgrade", true}, {"no-upgrade", true},
        {"Nothing", false},  {"", false},        {"Upgrade", false},  {"up grade", false},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        example_host(host, {catalog_entry("1A2B", "abcd", "1.3.0"), catalog_entry("1A2B", "abcd", "1.4.0")});
        DeviceValues v;
        v.action = c.action;
        host.write_file("r.xml", report_of({v}));
        auto r = host.run({"-u", "r.xml"});
        // Status is 0 even for unselected actions: a device that is not chosen for flashing is no
        // error here.
        EXPECT_EQ(r.status, 0) << c.action;
        EXPECT_EQ(host.flash_calls(), c.flashed ? flashes_of("0000:af:00.0", "1.3.0") : Calls{}) << c.action;
        EXPECT_EQ(host.event_log().find(kError), std::string::npos) << c.action << host.event_log();
    }
}

// -d on the example host, then -u on the report it wrote.
TEST(ReportUpdate, WriteThenUpdate) {
    simhost::Host host;
    example_host(host);
    // ASSERT rather than EXPECT, because without a written report the -su run would only test a
    // missing file.
    ASSERT_EQ(host.run({"-d", "report.xml"}).status, 0);
    auto r = host.run({"-su", "report.xml"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(host.flash_calls(), flashes_of("0000:af:00.0", "1.3.0"));
}

TEST(ReportUpdate, ErrorCounting) {
    DeviceValues first;
    first.device_id = "0000:81:00.0";
    first.busnumber = "0000:81";
    DeviceValues second;  // 0000:af:00.0
    // Copied from the default device, so only devid differs and the address stays 0000:af:00.0.
    DeviceValues unknown = second;
    unknown.devid = "0BAD";  // no catalog entry
    DeviceValues first_nothing = first;
    first_nothing.action = "Nothing";
    DeviceValues second_nothing = second;
    second_nothing.action = "Nothing";

    struct Case {
        const char* what;
        std::vector<DeviceValues> devices;
        std::vector<int> statuses;
        Calls calls;
        int status;
    };
    // Judging by the cases, statuses are handed to successive flash calls and calls beyond the
    // list succeed. With {3}, the first device's "-o" write fails and its "-b" write is never
    // made. With {0, 4}, both writes are made and the run still ends with status 2.
    const std::vector<Case> cases = {
        // A failed flash stays failed: the unselected second device counts too.
        {"first fails, second not selected", {first, second_nothing}, {3}, {flash_call("0000:81:00.0", "-o", "zaz_1_3_0.rom")}, 2},
        {"first flashed, second without catalog entry", {first, unknown}, {}, flashes_of("0000:81:00.0", "1.3.0"), 0},
        {"first without catalog entry, second flashed", {unknown, second}, {}, flashes_of("0000:af:00.0", "1.3.0"), 0},
        {"only device without catalog entry", {unknown}, {}, {}, 2},
        {"second run fails", {second}, {0, 4}, flashes_of("0000:af:00.0", "1.3.0"), 2},
        {"one of two fails", {first, second}, {5}, [] {
             // Expected order: the first device's single failed write, then both writes of the
             // second device. The failure does not stop the devices after it.
             Calls c = {flash_call("0000:81:00.0", "-o", "zaz_1_3_0.rom")};
             Calls more = flashes_of("0000:af:00.0", "1.3.0");
             c.insert(c.end(), more.begin(), more.end());
             return c;
         }(), 2},
        {"two unselected devices", {first_nothing, second_nothing}, {}, {}, 0},
        {"no device", {}, {}, {}, 2},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        example_host(host);
        // A second adapter with the example's ids, so it matches the same catalog entry as the
        // example device at 0000:af:00.0.
        host.add_device({"0000:81:00.0", 0xDED1, 0x1A2B, 0xDED1, 0xABCD});
        host.set_flash_statuses(c.statuses);
        host.write_file("r.xml", report_of(c.devices));
        auto r = host.run({"-u", "r.xml"});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(host.flash_calls(), c.calls) << c.what;
        // The summary error event must appear exactly when the run ends with status 2, and never
        // for the status-0 cases.
        EXPECT_EQ(has_event(host.event_log(), kError, "read_discovery_report: Error at read_NIC_FW_xml_file\n"),
                  c.status == 2)
            << c.what << host.event_log();
    }
}

// Reports that cannot be read: the event names the path, status 2, nothing
// flashed, even when a complete device comes before the damage.
TEST(ReportUpdate, UnreadableReports) {
    const std::string good = example_report();
    // 5000 unclosed <n> elements nested under <a>: the reader must report a parse failure, not
    // flash anything, and finish within the run's time limit.
    const std::string deep = "<a>" + [] {
        std::string s;
        for (int i = 0; i < 5000; ++i) s += "<n>";
        return s;
    }();
    struct Case {
        const char* what;
        const char* path;
        std::optional<std::string> content;  // nullopt: no file
        const char* event;
    };
    // "cut off after a device" keeps a complete device but drops the closing tags. "cut off in a
    // tag" keeps 12 characters from "<action", ending inside "<action valu". Both must fail as a
    // whole, with nothing flashed.
    const std::vector<Case> cases = {
        {"missing", "gone.xml", std::nullopt, "read_discovery_report: Failed to open gone.xml\n"},
        {"empty", "r.xml", std::string(), "read_discovery_report: Failed to parse r.xml\n"},
        {"cut off after a device", "r.xml", good.substr(0, good.find("    </devices>")),
         "read_discovery_report: Failed to parse r.xml\n"},
        {"cut off in a tag", "r.xml", good.substr(0, good.find("<action") + 12),
         "read_discovery_report: Failed to parse r.xml\n"},
        {"not XML", "r.xml", std::string("device_id=0000:af:00.0 action=upgrade\n"),
         "read_discovery_report: Failed to parse r.xml\n"},
        {"binary", "r.xml", std::string("\x00\xff\xfe<device>\x01", 8), "read_discovery_report: Failed to parse r.xml\n"},
        {"deeply nested", "r.xml", deep, "read_discovery_report: Failed to parse r.xml\n"},
        {"two roots", "r.xml", good + good, "read_discovery_report: Failed to parse r.xml\n"},
        {"a directory", "adir", std::nullopt, "read_discovery_report: Failed to open adir\n"},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        example_host(host);
        // A nullopt content writes no file: "missing" names a path that does not exist, and "adir"
        // is made a directory just below.
        if (c.content) host.write_file(c.path, *c.content);
        if (std::string(c.path) == "adir") std::filesystem::create_directory(host.workdir() / "adir");
        auto r = host.run({"-u", c.path}, std::nullopt, 30);
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_TRUE(banner_only(r.out)) << c.what << r.out;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_TRUE(host.flash_calls().empty()) << c.what;
        std::string log = host.event_log();
        EXPECT_TRUE(has_event(log, kError, c.event)) << c.what << log;
        // Exactly one error: a report that cannot be read logs its open or parse failure and no
        // further error event.
        EXPECT_EQ(count_of(log, kError), 1) << c.what << log;
    }
}

// The report path names a local file, nothing else: not standard input, not
// a URL, not the file its %-escapes would spell.
TEST(ReportUpdate, ReportPathIsAFileName) {
    struct Case {
        const char* path;
        const char* existing;  // where a good report lies
    };
    // r.xml always holds a good report and standard input carries one too. Reading "-" as standard
    // input, decoding the escape, or stripping "file:" would therefore each find a valid report
    // and flash.
    const std::vector<Case> cases = {
        {"-", "r.xml"},
        {"r%2exml", "r.xml"},
        {"file:r.xml", "r.xml"},
        {"http://127.0.0.1:1/r.xml", "r.xml"},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        example_host(host);
        host.write_file(c.existing, example_report());
        // The second argument is the run's standard input; here it holds a full example report.
        auto r = host.run({"-u", c.path}, example_report());
        EXPECT_EQ(r.status, 2) << c.path;
        EXPECT_TRUE(host.flash_calls().empty()) << c.path;
        EXPECT_TRUE(has_event(host.event_log(), kError,
                              "read_discovery_report: Failed to open " + std::string(c.path) + "\n"))
            << host.event_log();
    }
}

// Address parts that do not join into a PCI address text: the device is not
// flashed, an event names the value, and it counts as an error.
TEST(ReportUpdate, HostileAddressesFlashNothing) {
    struct Case {
        std::string bus, device, function, logged;
    };
    // `logged` is the joined text bus:device.function as it appears in the event. An XML newline
    // entity shows as \x0a, and a 300-character bus is cut to its first 64 characters plus "...".
    // Upper-case hex and function 8 are refused like path pieces.
    const std::vector<Case> cases = {
        {"../../../../tmp", "x", "0", "../../../../tmp:x.0"},
        {"0000:af", "00", "0/../../../../../dev/sda", "0000:af:00.0/../../../../../dev/sda"},
        {"0000:af", "..", "0", "0000:af:...0"},
        {"/dev/null", "00", "0", "/dev/null:00.0"},
        {"0000:AF", "00", "0", "0000:AF:00.0"},
        {"0000:af", "00", "8", "0000:af:00.8"},
        {"0000:af", "00", "", "0000:af:00."},
        {"", "", "", ":."},
        {"0000:af", "00", "0&#10;x", "0000:af:00.0\\x0ax"},
        {std::string(300, 'a'), "00", "0", std::string(64, 'a') + "..."},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        example_host(host);
        DeviceValues v;
        v.busnumber = c.bus;
        v.devicenumber = c.device;
        v.funcnumber = c.function;
        host.write_file("r.xml", report_of({v}));
        auto r = host.run({"-u", "r.xml"});
        // Status 2: with its only device refused, the run flashed nothing.
        EXPECT_EQ(r.status, 2) << c.logged;
        EXPECT_TRUE(host.flash_calls().empty()) << c.logged;
        EXPECT_TRUE(banner_only(r.out)) << r.out;
        std::string log = host.event_log();
        EXPECT_TRUE(
            has_event(log, kError, "read_discovery_report: Device 1 not flashed: bad PCI address \"" + c.logged + "\"\n"))
            << c.logged << "\n"
            << log;
    }

    // A hostile device does not stop a good one after it.
    simhost::Host host;
    // The bad device comes first, so its refusal must not stop the default device that follows.
    // The run ends with status 0 once that device is flashed.
    example_host(host);
    DeviceValues bad;
    bad.funcnumber = "0/../../x";
    host.write_file("r.xml", report_of({bad, DeviceValues{}}));
    EXPECT_EQ(host.run({"-u", "r.xml"}).status, 0);
    EXPECT_EQ(host.flash_calls(), flashes_of("0000:af:00.0", "1.3.0"));
}

// The reader's limits: 50 devices, firmware_id 499 characters, action 4095.
TEST(ReportUpdate, Limits) {
    {
        // 50 devices are read, each flashed.
        simhost::Host host;
        example_host(host);
        // 50 default devices all carry the example address; each gets two writes, hence 100 calls.
        host.write_file("r.xml", report_of(std::vector<DeviceValues>(50)));
        EXPECT_EQ(host.run({"-u", "r.xml"}).status, 0);
        EXPECT_EQ(host.flash_calls().size(), 100u);
    }
    // Both 51 and 5000 devices are refused before any write. The event states the full count, so
    // the reader counts every device rather than stopping at 51.
    for (int devices : {51, 5000}) {
        simhost::Host host;
        example_host(host);
        host.write_file("r.xml", report_of(std::vector<DeviceValues>(static_cast<std::size_t>(devices))));
        auto r = host.run({"-u", "r.xml"}, std::nullopt, 30);
        EXPECT_EQ(r.status, 2) << devices;
        EXPECT_TRUE(host.flash_calls().empty()) << devices;
        EXPECT_TRUE(has_event(host.event_log(), kError,
                              "read_discovery_report: r.xml holds " + std::to_string(devices) +
                                  " devices, more than 50: nothing flashed\n"))
            << host.event_log();
    }

    struct Case {
        const char* what;
        DeviceValues device;
        std::string event;  // empty: none
    };
    DeviceValues long_id;
    long_id.firmware_id = std::string(500, 'a');
    DeviceValues max_id;
    max_id.firmware_id = std::string(499, 'a');
    DeviceValues long_action;
    // 4096 + 7 = 4103 characters. The length is refused even though the text contains "upgrade".
    long_action.action = std::string(4096, 'x') + "upgrade";
    DeviceValues long_action_early;
    // 7 + 4089 = 4096, one over the limit of 4095.
    long_action_early.action = "upgrade" + std::string(4089, 'x');
    DeviceValues long_version;
    // 5 + 5000 = 5005 characters, checked against the same limit of 4095 as action.
    long_version.active_version = "1.2.0" + std::string(5000, '0');
    const std::vector<Case> cases = {
        {"firmware_id of 500", long_id, "process_node: Error firmware_id value of 500 characters is over the limit of 499\n"},
        {"firmware_id of 499", max_id, ""},
        {"action of 4103", long_action, "process_node: Error action value of 4103 characters is over the limit of 4095\n"},
        {"action of 4096", long_action_early, "process_node: Error action value of 4096 characters is over the limit of 4095\n"},
        {"active_version of 5005", long_version,
         "process_node: Error active_version value of 5005 characters is over the limit of 4095\n"},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        example_host(host);
        host.write_file("r.xml", report_of({c.device}));
        auto r = host.run({"-u", "r.xml"});
        EXPECT_EQ(r.status, 2) << c.what;  // over the limit, or (499) no catalog entry
        EXPECT_TRUE(host.flash_calls().empty()) << c.what;
        std::string log = host.event_log();
        // At 499 the reader emits no process_node message; the device then fails only because
        // "aaa..." matches no catalog entry.
        if (c.event.empty()) {
            EXPECT_EQ(log.find("process_node"), std::string::npos) << c.what << log;
        } else {
            EXPECT_TRUE(has_event(log, kError, c.event)) << c.what << log;
            EXPECT_TRUE(has_event(log, kError, "read_discovery_report: Device 1 not flashed: a value is over its limit\n"))
                << c.what << log;
        }
    }
}

// The reader takes elements by name only, inside a device only.
TEST(ReportUpdate, ReportShapes) {
    const std::string device = device_block(DeviceValues{});
    std::string other_attribute = device;
    // Each "value=" becomes "v=" (5 characters replaced). The search restarts at the replacement,
    // so every attribute is renamed. The device must still be flashed: the reader does not depend
    // on the attribute's name.
    for (std::size_t at = other_attribute.find("value="); at != std::string::npos;
         at = other_attribute.find("value=", at))
        other_attribute.replace(at, 5, "v");
    // Wraps blocks in an arbitrary root element, with no header and no devices element.
    auto bare = [](const std::string& blocks) { return "<r>" + blocks + "</r>"; };

    struct Case {
        const char* what;
        std::string report;
        Calls calls;
        int status;
    };
    const Calls flashed = flashes_of("0000:af:00.0", "1.3.0");
    const std::vector<Case> cases = {
        {"no header, any root", bare(device), flashed, 0},
        {"other attribute name", bare(other_attribute), flashed, 0},
        {"header after the devices",
         bare("<devices>" + device + "</devices><type value=\"DEDIV_NIC\"/><venid value=\"0000\"/>"), flashed, 0},
        // An empty device is counted but fills no row: the full device fills
        // row 0, row 1 stays empty and counts as an error.
        {"empty device first", bare("<device/>" + device), flashed, 0},
        {"device without children", bare("<device></device>"), {}, 2},
        // Values outside every device go to no row.
        {"values outside devices",
         bare("<busnumber value=\"../..\"/><action value=\"upgrade\"/>" + device +
              "<firmware_id value=\"zzzz\"/><action value=\"upgrade\"/>"),
         flashed, 0},
        {"only values, no device", bare("<venid value=\"DED1\"/><action value=\"upgrade\"/>"), {}, 2},
        // Address parts after the action are not joined: the joined address
        // has nothing in it.
        {"action before the address",
         bare("<device><venid value=\"DED1\"/><devid value=\"1A2B\"/><subvenid value=\"DED1\"/>"
              "<subdevid value=\"ABCD\"/><type value=\"ROM\"/><firmware_id value=\"abcd\"/>"
              "<action value=\"upgrade\"/><busnumber value=\"0000:af\"/><devicenumber value=\"00\"/>"
              "<funcnumber value=\"0\"/></device>"),
         {}, 2},
        // venid 0DED1 reads as 0DED: no catalog entry.
        {"five-digit venid", bare([&] {
             // Replaces the first quoted "DED1" (6 characters with its quotes). The five-digit
             // value is read by its first four digits and then matches no catalog entry.
             std::string d = device;
             d.replace(d.find("\"DED1\""), 6, "\"0DED1\"");
             return d;
         }()),
         {}, 2},
        {"lower-case ids", bare([&] {
             std::string d = device;
             // Lower-case devid still finds the catalog entry 1A2B, so ids are matched regardless
             // of case.
             d.replace(d.find("\"1A2B\""), 6, "\"1a2b\"");
             return d;
         }()),
         flashed, 0},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        example_host(host);
        host.write_file("r.xml", c.report);
        auto r = host.run({"-u", "r.xml"});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(host.flash_calls(), c.calls) << c.what;
    }
}

// The image type governs the running version; only "ROM" types keep it.
TEST(ReportUpdate, WrongImageType) {
    simhost::Host host;
    example_host(host);
    std::string report = example_report();
    // 19 is the length of <type value="ROM"/>. With a non-ROM type the current version cannot be
    // read and an error event is logged, yet the device is flashed and the run ends with status 0.
    report.replace(report.find("<type value=\"ROM\"/>"), 19, "<type value=\"EFI\"/>");
    host.write_file("r.xml", report);
    EXPECT_EQ(host.run({"-u", "r.xml"}).status, 0);
    EXPECT_EQ(host.flash_calls(), flashes_of("0000:af:00.0", "1.3.0"));
    EXPECT_TRUE(has_event(host.event_log(), kError, "read_FW_cur_version: Error Wrong image type\n"))
        << host.event_log();
}

}  // namespace
