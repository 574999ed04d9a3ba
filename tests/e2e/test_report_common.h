// Shared pieces of the discovery report tests: the example host (one Dediv
// adapter at 0000:af:00.0 running 1.2.0, one catalog entry 1.3.0), the report
// it gives, and event log helpers.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "kit/simhost.h"
#include "kit/texts.h"

namespace report_test {

using kit::banner_only;
using kit::image_of;

// One catalog entry element for vendor DED1, subsystem DED1/ABCD.
inline std::string catalog_entry(const std::string& devid, const std::string& device_type, const std::string& rom,
                                 const std::string& name = "ZAZ azevodu") {
    // fwFile1 and fwFile2 are the rom and bin image names for the version, and fwFile3 is fixed at
    // "n/a".
    kit::CatalogEntry k;
    k.name = name;
    k.devid = devid;
    k.device_type = device_type;
    k.before_rom = kit::kFileAttributesOnNextLine;
    k.rom = rom;
    k.fwFile1 = image_of(rom, "rom");
    k.fwFile2 = image_of(rom, "bin");
    k.fwFile3 = "n/a";
    return k.xml();
}

inline std::string catalog_of(const std::vector<std::string>& entries) { return kit::catalog_document(entries, true); }

inline void set_running_version(simhost::Host& host, const std::string& version) {
    // The version query prints this text, and the version is read from the "Loader File Version:"
    // line, as the kit test shows.
    host.set_version_output("zer1_azevi EPROM tool\nLoader File Version: " + version + "\n");
}

// The example host: one Dediv adapter at 0000:af:00.0 (DED1 1A2B, subsystem
// DED1 ABCD, device type abcd) running 1.2.0, and the catalog entries given
// (by default the one entry ZAZ azevodu 1.3.0).
inline void example_host(simhost::Host& host,
                         const std::vector<std::string>& entries = {catalog_entry("1A2B", "abcd", "1.3.0")}) {
    // Fields in declaration order: address, vendor, device, subsystem vendor, subsystem device.
    host.add_device({"0000:af:00.0", 0xDED1, 0x1A2B, 0xDED1, 0xABCD});
    set_running_version(host, "1.2.0");
    host.set_catalog(catalog_of(entries));
    // Images for both 1.3.0 and 1.4.0 are written whatever the entries are, so a test that offers
    // 1.4.0 in its catalog finds the files already in nic_fw.
    for (const char* rom : {"1.3.0", "1.4.0"}) {
        host.write_file("nic_fw/" + image_of(rom, "rom"), "image\n");
        host.write_file("nic_fw/" + image_of(rom, "bin"), "image\n");
    }
}

// One device block as the writer puts it, with the values to vary.
struct DeviceValues {
    // Each default matches the example host, and busnumber carries the PCI domain and bus
    // together.
    std::string device_id = "0000:af:00.0";
    std::string venid = "DED1";
    std::string devid = "1A2B";
    std::string subvenid = "DED1";
    std::string subdevid = "ABCD";
    std::string product_id = "ZAZ azevodu";
    std::string busnumber = "0000:af";
    std::string devicenumber = "00";
    std::string funcnumber = "0";
    std::string firmware_id = "abcd";
    std::string version = "1.3.0";
    std::string active_version = "1.2.0";
    // The default catalog offers 1.3.0 against a running 1.2.0, and the default action for that is
    // "upgrade".
    std::string action = "upgrade";
};

// The MAC address and slot number stay empty, and the type, duration and shared values are fixed
// in every block.
inline std::string device_block(const DeviceValues& v) {
    return "        <device>\n"
           "            <device_id value=\"" + v.device_id + "\"/>\n"
           "            <venid value=\"" + v.venid + "\"/>\n"
           "            <devid value=\"" + v.devid + "\"/>\n"
           "            <subvenid value=\"" + v.subvenid + "\"/>\n"
           "            <subdevid value=\"" + v.subdevid + "\"/>\n"
           "            <macaddress value=\"\"/>\n"
           "            <product_id value=\"" + v.product_id + "\"/>\n"
           "            <busnumber value=\"" + v.busnumber + "\"/>\n"
           "            <devicenumber value=\"" + v.devicenumber + "\"/>\n"
           "            <funcnumber value=\"" + v.funcnumber + "\"/>\n"
           "            <slotnumber value=\"\"/>\n"
           "            <nictype value=\"DEDIV_ZED\"/>\n"
           "            <fw_item>\n"
           "                <type value=\"ROM\"/>\n"
           "                <firmware_id value=\"" + v.firmware_id + "\"/>\n"
           "                <version value=\"" + v.version + "\"/>\n"
           "                <active_version value=\"" + v.active_version + "\"/>\n"
           "                <action value=\"" + v.action + "\"/>\n"
           "                <duration value=\"210\"/>\n"
           "                <message value=\"\"/>\n"
           "                <shared value=\"no\"/>\n"
           "            </fw_item>\n"
           "        </device>\n";
}

// Wraps the device blocks in the fixed report header and closing tags.
inline std::string report_with(const std::string& device_blocks) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<zq_rom_discovery version=\"2.0.0.0\">\n"
           "    <type value=\"DEDIV_NIC\"/>\n"
           "    <alt_name value=\"Tavrelon\"/>\n"
           "    <version value=\"1.8.1\"/>\n"
           "    <takes_effect value=\"reboot\"/>\n"
           "    <devices>\n" +
           device_blocks +
           "    </devices>\n"
           "</zq_rom_discovery>\n";
}

inline std::string report_of(const std::vector<DeviceValues>& devices) {
    std::string blocks;
    for (const DeviceValues& d : devices) blocks += device_block(d);
    return report_with(blocks);
}

// The report of the example host, byte for byte.
inline std::string example_report() { return report_of({DeviceValues{}}); }

inline std::string regex_escape(const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // "$&" in the replacement is the whole match, so each special character gets a backslash in
    // front, for example "1.3.0" becomes "1\.3\.0".
    return std::regex_replace(s, special, R"(\$&)");
}

inline const std::string kError = "[ERROR]    ";
inline const std::string kInfo = "[INFO]     ";

// True when the event log holds an event line with this tag and message.
inline bool has_event(const std::string& log, const std::string& tag, const std::string& message) {
    // Matches at the start of a line: the tag, a space, a bracket holding exactly 24 characters
    // that are neither "]" nor newline, a space, then the message.
    return std::regex_search(log, std::regex("(^|\\n)" + regex_escape(tag) + " \\[[^\\]\\n]{24}\\] " +
                                             regex_escape(message)));
}

inline int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping hits count: "aa" occurs 3
    // times in "aaaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Builds the argv the tool records for a write to the adapter's resource0. which is the image
// option, for example -o or -b.
inline simhost::ToolCall flash_call(const std::string& address, const std::string& which, const std::string& image) {
    return {"zer1_azevi", "-y", "-S", "-d", "/sys/bus/pci/devices/" + address + "/resource0", "-w", which,
            "./nic_fw/" + image};
}

}  // namespace report_test
