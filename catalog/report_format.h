// Discovery report rows and the plan of the deferred update: the reading of a
// report into plain rows (with the reader's limits and the events it logs),
// the adapter key of a row, the action test, the address check and what the
// deferred update does with a row and the first catalog entry that matches
// it. Needs nothing of the run state: qelvex's deferred update and
// qelvex-check's report check both apply these rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_entry.h"
#include "common/pci_address.h"

// ---- Report limits --------------------------------------------------------------
inline constexpr std::size_t kMaxReportDevices = 50;   // devices of a discovery report
inline constexpr std::size_t kFirmwareIdSize = 500;    // firmware_id row of a report device
inline constexpr std::size_t kBusInfoSize = 20;        // joined address read back from a report
inline constexpr std::size_t kReportValueSize = 4096;  // type, action, active_version (4095 characters)

// One report device as the deferred update takes it.
struct ReportDevice {
    long line = 0;  // line of its "device" element
    OptText device_id;
    PciIds ids;  // "venid", "devid", "subvenid", "subdevid"
    OptText macaddress;
    OptText product_id;
    OptText busnumber;
    OptText devicenumber;
    OptText funcnumber;
    OptText slotnumber;
    std::string firmware_id;
    // The firmware item's "version" (the newest version the catalog offered
    // when the report was written), as written; the deferred update does
    // not use it. Absent when missing or over kReportValueSize.
    OptText offered_version;
    // Running version from "active_version", when the image type named a ROM.
    bool fw_known = false;
    Version running;
    // Last "action" value met, its line, and whether an action selected the device.
    OptText action;
    long action_line = 0;
    bool selected = false;
    // The address parts joined as "%s:%s.%s" when an action is read.
    OptText pbus_info;
    // A value of this device was longer than its limit: it is not flashed.
    bool over_limit = false;
};

// An error event of the reading, in the order it was met, as data: qelvex
// logs it in its event log's words, qelvex-check names it in its own.
struct ReportEvent {
    enum class Kind {
        ValueTooLong,    // a value of `element` was `length` characters, over `limit`
        WrongImageType,  // "active_version" under an image type that names no ROM
    };
    Kind kind;
    long line = 0;
    std::string element;
    std::size_t length = 0;  // ValueTooLong: characters of the value as read
    std::size_t limit = 0;   // ValueTooLong: characters kept
};

struct ReportParse {
    enum class Status { Ok, OpenFailed, ParseFailed, TooManyDevices };
    Status status = Status::Ok;
    int32_t devices = 0;  // "device" elements counted by the first pass
    long error_line = 0;  // ParseFailed: the line the XML reader gives
    std::string error_message;
    long first_extra_device_line = 0;  // TooManyDevices: the first device over the limit
    std::vector<ReportDevice> rows;    // one per device, filled by the second pass
    std::vector<ReportEvent> events;
};

// Reads the report at `path` in two passes: the first counts the devices and
// stops at a parse error or at more than kMaxReportDevices devices; the second
// fills one row per device. The file is opened by its name as given, never as
// a URL or standard input.
ReportParse parse_discovery_report(const std::string& path);

// The running version of "active_version": skipped for "n/a", stored when
// the image type names a ROM, refused otherwise.
enum class RunningVersion { Skipped, Stored, WrongImageType };
RunningVersion report_running_version(std::string_view image_type, std::string_view version, Version& running);

// True when an action value asks for a flash: it contains "upgrade",
// "rewrite" or "downgrade" (case-sensitive substring test).
bool report_action_selects(std::string_view action);

// The catalog lookup of a row: its adapter key
// "%04X-%04X-%04X-%04X-%s" and its subsystem ids as "%04X".
struct ReportLookup {
    std::string key;
    std::string sub_ven_id;
    std::string sub_dev_id;
};
ReportLookup report_lookup_of(const ReportDevice& device);

// What the deferred update does with a row, in the order it decides:
// a row over a limit is never looked up; a row without catalog match counts
// as an error; a selected row whose joined address is no PciAddress text or without both image names
// in its first matching entry is not flashed and counts as an error; a
// selected row otherwise goes to the flashing step with the images of the
// first matching entry, whatever its version.
enum class ReportStep { OverLimit, NoCatalogMatch, NotSelected, BadAddress, NoImage, Flash };
// Before the lookup: OverLimit, or Flash meaning "look it up".
ReportStep report_step_before_lookup(const ReportDevice& device);
// After it, with the first matching entry (null when none matched).
ReportStep report_step_after_lookup(const ReportDevice& device, const XMLFW_INFO* first_match);

// A value as an event may name it: printable ASCII kept, other bytes as
// \xNN, at most 64 characters of the value.
std::string report_loggable(std::string_view value);
