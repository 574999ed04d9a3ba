// Shared pieces of the upgrade run tests: adapters, catalog entries, the
// expected console texts and event log helpers.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "kit/texts.h"
#include "simhost.h"

namespace upgrade_test {

using Calls = std::vector<simhost::ToolCall>;

// Adapter n (from 1) sits at 0000:8n:00.0 with device id `device`.
inline std::string address_of(int n) { return "0000:8" + std::to_string(n) + ":00.0"; }

using kit::after_banner;
using kit::image_of;

struct Entry {
    std::string devid = "1234";
    std::string rom = "1.4.0";
    std::string name = "ZAZ azevodu";
    std::string file1;  // default image_of(rom, "rom")
    std::string file2;  // default image_of(rom, "bin"); "-" leaves fwFile2 out
};

inline Entry entry(const std::string& devid, const std::string& rom) {
    Entry e;
    e.devid = devid;
    e.rom = rom;
    return e;
}
inline Entry entry(const std::string& rom) { return entry("1234", rom); }

inline std::string catalog_entry(const Entry& e) {
    kit::CatalogEntry k;
    k.name = e.name;
    k.devid = e.devid;
    k.before_rom = kit::kFileAttributesOnNextLine;
    k.rom = e.rom;
    k.fwFile1 = e.file1.empty() ? image_of(e.rom, "rom") : e.file1;
    const std::string f2 = e.file2.empty() ? image_of(e.rom, "bin") : e.file2;
    if (f2 != "-") k.fwFile2 = f2;
    k.fwFile3 = "n/a";
    return k.xml();
}

inline std::string catalog_of(const std::vector<Entry>& entries) {
    std::vector<std::string> elements;
    for (const Entry& e : entries) elements.push_back(catalog_entry(e));
    return kit::catalog_document(elements, true);
}

// A host whose adapters all run `running`; adapter n has device id devids[n-1]
// (subsystem DED1 ABCD, device type abcd). Every image the catalog names
// exists in nic_fw/.
inline void make_host(simhost::Host& host, const std::vector<uint16_t>& devids, const std::string& running,
                      const std::vector<Entry>& entries) {
    for (std::size_t i = 0; i < devids.size(); ++i)
        host.add_device({address_of(static_cast<int>(i + 1)), simhost::kDedivVendor, devids[i], simhost::kDedivVendor,
                         0xABCD});
    host.set_version_output("zer1_azevi EPROM tool\nLoader File Version: " + running + "\n");
    host.set_catalog(catalog_of(entries));
    for (const Entry& e : entries) {
        host.write_file("nic_fw/" + (e.file1.empty() ? image_of(e.rom, "rom") : e.file1), "image\n");
        if (e.file2 != "-") host.write_file("nic_fw/" + (e.file2.empty() ? image_of(e.rom, "bin") : e.file2), "image\n");
    }
}

inline simhost::ToolCall flash_call(const std::string& address, const std::string& which, const std::string& image) {
    return {"zer1_azevi", "-y", "-S", "-d", "/sys/bus/pci/devices/" + address + "/resource0", "-w", which,
            "./nic_fw/" + image};
}

// The two runs that write version `rom` to adapter n.
inline Calls flashes(int n, const std::string& rom) {
    return {flash_call(address_of(n), "-o", image_of(rom, "rom")), flash_call(address_of(n), "-b", image_of(rom, "bin"))};
}

inline Calls operator+(Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline const std::string kQuestion = "Would you like to flash the firmware?\n y/n/q (y):";
inline const std::string kQuestionNo = "Would you like to flash the firmware?\n y/n/q (n):";
inline const std::string kReboot = "\n\nPlease Reboot node for new image to be loaded into silicon\n\n";
inline const std::string kWithErrors = "\nNIC firmware update completed with errors. \n";
inline const std::string kCancelled = "\nFirmware upgrade cancelled by User \n";
inline const std::string kNotComplete = "\nNIC firmware update did not complete.  Check log for errors. \n";
inline const std::string kLatest =
    "Repository doesn't have newer firmware version, Installed firmware version is the latest one..........Please "
    "Quit the updation.\n";

inline std::string newer_line(int n) {
    return "Repository has New firmware version for interface " + address_of(n) +
           ".................Please flash the newer version\n";
}

// What the judging of adapter n prints before its question: the running
// version and the rows of the version list in the order shown.
inline std::string judged(int n, const std::string& running, const std::vector<std::string>& rows) {
    std::string text = "\nCurrent Firmware Version is " + running + " on " + address_of(n) + " \n";
    if (!rows.empty()) {
        text += "Repository has " + std::to_string(rows.size()) + " firmware available\n";
        for (std::size_t i = 0; i < rows.size(); ++i)
            text += "[" + std::to_string(i + 1) + "] Image Version  " + rows[i] + "\n";
        text += "\n";
    }
    return text;
}

// Standard output after the inventory's lines (which end with the blank line
// after the last "Dediv ZED Card info" line).
inline std::string after_inventory(const std::string& out) {
    const std::string mark = "Sub_Device_ID abcd\n\n";
    const std::size_t at = out.rfind(mark);
    return at == std::string::npos ? "<no inventory lines>\n" + out : out.substr(at + mark.size());
}

inline std::string command_line(int n, const std::string& which, const std::string& image) {
    return "Command Executed: ./nic_fw/zer1_azevi -S -d /sys/bus/pci/devices/" + address_of(n) + "/resource0 " +
           which + " ./nic_fw/" + image + "\n";
}

// What one successful run of the fake tool adds to stdout.
inline std::string tool_wrote(int n, const std::string& image) {
    return "zer1_azevi: wrote ./nic_fw/" + image + " to /sys/bus/pci/devices/" + address_of(n) + "/resource0\n";
}

inline std::string flashed_line(int n) { return "Firmware Flashed:\tSUCCESS  for interface " + address_of(n) + "\n\n"; }

// Standard output of a fully successful flash of version `rom` on adapter n.
inline std::string flash_transcript(int n, const std::string& rom) {
    const std::string a = image_of(rom, "rom"), b = image_of(rom, "bin");
    return command_line(n, "-w -o", a) + tool_wrote(n, a) + flashed_line(n) + command_line(n, "-w -b", b) +
           tool_wrote(n, b) + flashed_line(n);
}

inline int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The event log with every bracketed time replaced by "[T]", after checking
// that each event line carries a 24-character time in column 13.
inline std::string log_without_times(const std::string& log) {
    static const std::regex stamp(R"((^|\n)(\[[A-Z]+\] *) \[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\] )");
    return std::regex_replace(log, stamp, "$1$2 [T] ");
}

inline const std::string kInfo = "[INFO]     ";
inline const std::string kWarning = "[WARNING]  ";
inline const std::string kError = "[ERROR]    ";

inline std::string event(const std::string& tag, const std::string& message) { return tag + " [T] " + message + "\n"; }

inline const std::string kNoticeEvent =
    event(kInfo, "\nThe Firmware Upgrade will take several minutes.  Please be patient.\n");
inline const std::string kLatestEvent = event(kWarning, "*** WARNING *** - Installed firmware is the latest firmware\n");
inline const std::string kSuccessEvent = event(kInfo, "MAC              Upgrade SUCCESS\n");
inline const std::string kFailedEvent = event(kError, "Firmware Upgrade failed\n \n");

inline std::string selecting_event(const std::string& name) {
    return event(kInfo, "\nSelecting " + name + " MAC:              \n");
}

inline std::string answer_event(const std::string& question, const std::string& answer) {
    return event(kInfo, question + " " + answer);
}

}  // namespace upgrade_test
