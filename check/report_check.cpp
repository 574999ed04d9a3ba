// The report check. The report is read by the deferred update's own reading
// (parse_discovery_report), each device goes through its own steps
// (report_step_before_lookup, report_step_after_lookup) with the first
// matching entry that qelvex's catalog reader gives, and the images are
// judged by the check the flashing step makes before the first write.
#include "report_check.h"

#include <vector>

#include "bundle_check.h"
#include "catalog/catalog_trace.h"
#include "catalog/image_file.h"
#include "catalog/report_format.h"
#include "common/version.h"

namespace {

// An exact, case-sensitive match against the four values the findings name. Any other value,
// however close, is reported as unknown; whether qelvex still flashes that device is decided by
// d.selected from the parse, not here.
bool known_action(const std::string& a) {
    return a == "upgrade" || a == "rewrite" || a == "downgrade" || a == "Nothing";
}

// Puts the value, as shown() renders it, inside double quotes, so an empty action still appears in
// a message as "" rather than vanishing.
std::string quoted(const std::string& s) { return "\"" + shown(s) + "\""; }

}  // namespace

// Reports whole-report faults first, then walks the rows in report order and pushes exactly one
// PlanItem per row on every path through the loop. The catalog is checked only when the first row
// reaches a lookup. Once a lookup cannot read it, stopped makes every later row "not reached", as
// qelvex ends at that device.
void check_report(const std::string& report, const std::string& dir, CheckResult& result) {
    result.with_plan = true;
    auto add = [&](long line, Severity s, const char* code, std::string message) {
        result.add(report, line, s, code, std::move(message));
    };

    const ReportParse parse = parse_discovery_report(report);
    switch (parse.status) {
        case ReportParse::Status::OpenFailed:
            add(0, Severity::Error, "report-malformed",
                "cannot be opened: qelvex -u logs \"Failed to open\", flashes nothing and ends with status 2");
            return;
        // Unlike the other failures this breaks instead of returning, so ValueTooLong events
        // recorded before the parse failed are still reported. The return after that loop then
        // keeps any device from being judged.
        case ReportParse::Status::ParseFailed:
            add(parse.error_line, Severity::Error, "report-malformed",
                "not well-formed XML" + (parse.error_message.empty() ? std::string() : " (" + parse.error_message + ")") +
                    ": qelvex -u logs \"Failed to parse\", flashes nothing and ends with status 2");
            break;
        // The message numbers the first device past the limit: with a limit of 4 and a report of 6
        // devices, it reads "device 5 of 6".
        case ReportParse::Status::TooManyDevices:
            add(parse.first_extra_device_line, Severity::Error, "report-too-many-devices",
                "device " + std::to_string(kMaxReportDevices + 1) + " of " + std::to_string(parse.devices) +
                    ": qelvex -u reads at most " + std::to_string(kMaxReportDevices) +
                    " devices; it flashes nothing and ends with status 2");
            return;
        case ReportParse::Status::Ok: break;
    }
    // Only ValueTooLong events become findings here; every other event kind is skipped.
    for (const ReportEvent& e : parse.events) {
        if (e.kind != ReportEvent::Kind::ValueTooLong) continue;
        add(e.line, Severity::Error, "report-value-too-long",
            e.element + " value of " + std::to_string(e.length) + " characters is over the limit of " +
                std::to_string(e.limit) + ": qelvex -u cuts it, does not flash the device it belongs to and counts that device as an error");
    }
    if (parse.status != ReportParse::Status::Ok) return;
    if (parse.devices == 0) {
        add(0, Severity::Error, "report-no-devices",
            "the report holds no device: qelvex -u flashes nothing, logs \"Error at read_NIC_FW_xml_file\" and ends "
            "with status 2");
        return;
    }

    const std::string catalog = join_path(dir, kCatalogFileName);
    const std::string image_dir = join_path(dir, "");
    bool catalog_checked = false;
    bool catalog_readable = false;
    bool stopped = false;

    for (std::size_t k = 0; k < parse.rows.size(); ++k) {
        const ReportDevice& d = parse.rows[k];
        PlanItem item;
        item.file = report;
        item.line = d.line;
        // The label falls back from the device id to the PCI bus info, then to a 1-based position:
        // a third row with neither becomes "device 3".
        item.device = d.device_id.value_or(d.pbus_info.value_or("device " + std::to_string(k + 1)));
        item.has_action = d.action.has_value();
        item.action = d.action.value_or("");

        // The action is judged before the stopped and over-limit checks, so every row's action
        // gets its finding even when the row is never reached.
        if (!d.action) {
            add(d.line, Severity::Warning, "report-unknown-action",
                "device without an action: qelvex -u does not flash it");
        } else if (!known_action(*d.action)) {
            add(d.action_line, Severity::Warning, "report-unknown-action",
                "action " + quoted(*d.action) + " is none of upgrade, rewrite, downgrade, Nothing: qelvex -u " +
                    (d.selected ? "flashes the device, since the value contains one of the first three"
                                : "does not flash the device"));
        }

        if (stopped) {
            item.reason = "not reached: qelvex -u has ended before this device";
            result.plan.push_back(std::move(item));
            continue;
        }
        // The over-limit finding already came from the ValueTooLong events above, so this only
        // records the plan entry, before the catalog is touched.
        if (report_step_before_lookup(d) == ReportStep::OverLimit) {
            item.reason = "a value is over its limit: not flashed, counted as an error";
            result.plan.push_back(std::move(item));
            continue;
        }
        // Readability is checked once, on the first row that gets this far, and the answer is
        // reused for every later row.
        if (!catalog_checked) {
            catalog_readable = check_catalog_readable(dir, result);
            catalog_checked = true;
        }
        const ReportLookup lookup = report_lookup_of(d);
        std::vector<XMLFW_INFO> entries;
        CatalogTrace trace;
        // The catalog being unreadable, or this row's lookup failing, ends the run here. This row
        // and every later one are left unflashed.
        if (!catalog_readable ||
            !read_catalog_entries_traced(catalog, lookup.key, lookup.sub_ven_id, lookup.sub_dev_id, entries, 1, trace)) {
            item.reason = "the catalog cannot be read: qelvex -u ends here with status 1";
            stopped = true;
            result.plan.push_back(std::move(item));
            continue;
        }
        // Only the first matching entry counts. Its trace line gives the "catalog:line" text used
        // in the messages below, and stays empty when nothing matched.
        const XMLFW_INFO* entry = entries.empty() ? nullptr : &entries[0];
        const std::string entry_at = entry ? catalog + ":" + std::to_string(trace.entries[0].line) : "";
        // The entry's pxmlRom is parsed into a version row; a missing value is parsed as an empty
        // string, and with no entry the version is empty.
        const std::string version = entry ? Version::parse(entry->pxmlRom.value_or("")).row() : std::string();

        switch (report_step_after_lookup(d, entry)) {
            case ReportStep::NoCatalogMatch:
                add(d.line, Severity::Error, "report-no-catalog-match",
                    "no catalog entry matches " + quoted(lookup.key) +
                        ": qelvex -u does not flash this device and counts it as an error");
                item.reason = "no catalog entry matches " + quoted(lookup.key) + ": counted as an error";
                break;
            case ReportStep::NotSelected:
                item.reason = item.has_action ? "action " + quoted(item.action) + " asks for no flash"
                                              : "no action: not flashed";
                break;
            case ReportStep::BadAddress:
                add(d.action_line ? d.action_line : d.line, Severity::Error, "report-bad-address",
                    "PCI address " + quoted(d.pbus_info.value_or("")) +
                        " joined from busnumber, devicenumber and funcnumber is not one qelvex flashes: qelvex -u "
                        "does not flash this device and counts it as an error");
                item.reason = "bad PCI address " + quoted(d.pbus_info.value_or("")) + ": counted as an error";
                break;
            case ReportStep::NoImage:
                // Names fwFile2 when fwFile1 is present, otherwise fwFile1, so a missing first
                // image is the one reported.
                add(d.line, Severity::Error, "report-image-problem",
                    "the first matching catalog entry (" + entry_at + ") has no " +
                        (entry->pxmlFwImage ? "fwFile2" : "fwFile1") +
                        ": qelvex -u does not flash this device and counts it as an error");
                item.reason = "first matching entry " + entry_at + " lacks an image: counted as an error";
                break;
            case ReportStep::Flash: {
                std::string problems;
                // Both images are checked and their problems joined with "; ". One finding then
                // lists every refused image, e.g. two bad files give "\"a\" reason; \"b\" reason".
                for (const OptText* name : {&entry->pxmlFwImage, &entry->pxmlFwImage2}) {
                    if (auto p = check_image_file(image_dir, **name)) {
                        if (!problems.empty()) problems += "; ";
                        problems += quoted(**name) + " " + p->reason;
                    }
                }
                if (!problems.empty()) {
                    add(d.line, Severity::Error, "report-image-problem",
                        "the first matching catalog entry (" + entry_at + ", version " + version + "): " + problems +
                            ": qelvex refuses the image before the first write; this device is not flashed and "
                            "counts as an error, the others go on (and, once a flash has failed, every later device "
                            "counts as an error too)");
                    item.reason = "image refused before the first write: " + problems;
                    break;
                }
                item.flashed = true;
                item.images = {*entry->pxmlFwImage, *entry->pxmlFwImage2};
                item.reason = "flashed at " + d.pbus_info.value_or("") + " with version " + version +
                              " of the first matching catalog entry (" + entry_at + ")";
                break;
            }
            // OverLimit rows left the loop before the lookup, so this case adds nothing; it keeps
            // the switch complete.
            case ReportStep::OverLimit: break;
        }
        result.plan.push_back(std::move(item));
    }
}
