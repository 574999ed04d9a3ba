// Discovery report reader and deferred update (-u): rebuilds an adapter table
// from a report written earlier with -d, looks every device up in the
// firmware catalog and flashes the devices whose recommended action asks for
// it. The reading of the report and the rules of each device's step are in
// catalog/report_format.cpp, shared with qelvex-check; this unit logs what they
// find and hands the devices to the flashing step.
#include <cstdio>
#include <string>
#include <vector>

#include "inventory/catalog_lookup.h"
#include "catalog/report_format.h"
#include "run/console.h"
#include "run/stop_signal.h"
#include "inventory/adapter_plan.h"
#include "policy/bundle_guard.h"
#include "report/report.h"
#include "recording/run_record.h"
#include "upgrade/upgrade.h"
#include "upgrade/write_shield.h"

namespace {

int32_t report_error(RunState& st, ReportParse::Status status) {
    const char* fmt = status == ReportParse::Status::OpenFailed ? "read_discovery_report: Failed to open %s\n"
                                                                : "read_discovery_report: Failed to parse %s\n";
    log_event(st.log, TAG_ERROR, fmt, st.options.report_path.c_str());
    return 2;
}

// The adapter table row of a report device.
nic_info row_of(const ReportDevice& d) {
    nic_info row;
    row.pinterfacename = d.device_id;
    row.ids = d.ids;
    row.pcurrent_mac = d.macaddress;
    row.pPort = d.slotnumber;
    row.pbus_info = d.pbus_info;
    if (d.fw_known) {
        row.cur_rom = d.running;
        row.flags |= NIC_FW_KNOWN;
    }
    if (d.selected) row.flags |= NIC_SELECTED;
    return row;
}

// Looks report device k up in the catalog and flashes it when it is
// selected. True when the device counts as an error.
bool update_device(RunState& st, const ReportDevice& device, std::size_t k, Flasher& flasher) {
    nic_info& row = st.g_ninfo[k];
    const int32_t number = static_cast<int32_t>(k) + 1;

    const AdapterResult unflashed = device.selected ? AdapterResult::Failed : AdapterResult::Skipped;
    if (report_step_before_lookup(device) == ReportStep::OverLimit) {
        log_event(st.log, TAG_ERROR, "read_discovery_report: Device %d not flashed: a value is over its limit\n",
                  number);
        record_adapter(st, row, unflashed, "a value of the report is over its limit", device.offered_version);
        return true;
    }

    const ReportLookup lookup = report_lookup_of(device);

    // A fresh lookup record per device, so that no image name of an earlier
    // device can be taken for this one.
    std::vector<XMLFW_INFO> record;
    int32_t matches = 0;
    const bool found = read_NIC_FW_xml_file(st, lookup.key, lookup.sub_ven_id, lookup.sub_dev_id, record, 1, matches) == 1 && !record.empty();
    const XMLFW_INFO* entry = found ? &record[0] : nullptr;
    const ReportStep step = report_step_after_lookup(device, entry);
    if (step == ReportStep::NoCatalogMatch) {
        record_adapter(st, row, unflashed, "no catalog entry matches " + lookup.key, device.offered_version);
        return true;
    }

    // The record holds one entry: the first match, whose images are flashed.
    row.fw.assign(1, FwEntry{});
    row.fw[0].pxmlName = device.product_id;
    row.fw[0].pxmlFwImage = entry->pxmlFwImage;
    row.fw[0].pxmlFwImage2 = entry->pxmlFwImage2;

    if (step == ReportStep::BadAddress) {
        log_event(st.log, TAG_ERROR, "read_discovery_report: Device %d not flashed: bad PCI address \"%s\"\n", number,
                  report_loggable(row.pbus_info.value_or("")).c_str());
        record_adapter(st, row, AdapterResult::Failed, "bad PCI address in the report", device.offered_version,
                       entry->pxmlRom);
        return true;
    }
    if (step == ReportStep::NoImage) {
        log_event(st.log, TAG_ERROR, "read_discovery_report: Device %d not flashed: no image in catalog entry %s\n",
                  number, report_loggable(lookup.key).c_str());
        record_adapter(st, row, AdapterResult::Failed, "no image in catalog entry " + lookup.key,
                       device.offered_version, entry->pxmlRom);
        return true;
    }
    const AdapterOutcome outcome =
        do_update_firmware(st, static_cast<uint32_t>(k), report_plan(row), FlashEntry::First, flasher);
    record_flash_outcome(st, row, outcome, "the report's action asks for no flash", device.offered_version,
                         entry->pxmlRom);
    return (st.g_iFlag & FLAG_FLASH_FAILED) != 0;
}

}  // namespace

void read_FW_cur_version(RunState& st, nic_info& pCurNinfo, std::string_view pImageType, std::string_view pVersion) {
    Version running;
    switch (report_running_version(pImageType, pVersion, running)) {
        case RunningVersion::Skipped: return;
        case RunningVersion::WrongImageType:
            log_zavorara_event(st.log, TAG_ERROR, "read_FW_cur_version: Error Wrong image type\n");
            return;
        case RunningVersion::Stored: break;
    }
    pCurNinfo.cur_rom = running;
    pCurNinfo.flags |= NIC_FW_KNOWN;
}

std::string report_event_log_text(const ReportEvent& event) {
    switch (event.kind) {
        case ReportEvent::Kind::ValueTooLong:
            return "process_node: Error " + event.element + " value of " + std::to_string(event.length) +
                   " characters is over the limit of " + std::to_string(event.limit) + "\n";
        case ReportEvent::Kind::WrongImageType: break;
    }
    return "read_FW_cur_version: Error Wrong image type\n";
}

int32_t read_discovery_report(RunState& st, Flasher& flasher) {
    open_event_log(st.log, kLogSiteDeferredUpdate);
    // Nothing of the bundle is touched before its signature is checked.
    verify_bundle(st);
    const std::string& path = st.options.report_path;

    ReportParse parse = parse_discovery_report(path);
    // The events of the filling pass come first, as they were met.
    for (const ReportEvent& event : parse.events) log_zavorara_event(st.log, TAG_ERROR, report_event_log_text(event));
    switch (parse.status) {
        case ReportParse::Status::Ok: break;
        case ReportParse::Status::TooManyDevices:
            log_event(st.log, TAG_ERROR,
                      "read_discovery_report: %s holds %d devices, more than %zu: nothing flashed\n", path.c_str(),
                      parse.devices, kMaxReportDevices);
            return 2;
        default: return report_error(st, parse.status);
    }

    // Every image the run may write is proven before anything is written:
    // the images of each row's catalog entry.
    if (st.bundle.checked()) {
        std::vector<AdapterImages> images;
        for (const ReportDevice& d : parse.rows) {
            if (report_step_before_lookup(d) != ReportStep::Flash) continue;
            const ReportLookup lookup = report_lookup_of(d);
            std::vector<XMLFW_INFO> record;
            int32_t matches = 0;
            if (read_NIC_FW_xml_file(st, lookup.key, lookup.sub_ven_id, lookup.sub_dev_id, record, 1, matches) != 1 ||
                record.empty() || report_step_after_lookup(d, &record[0]) != ReportStep::Flash)
                continue;
            AdapterImages& adapter = images.emplace_back();
            adapter.address = d.busnumber.value_or("");
            for (const OptText& name : {record[0].pxmlFwImage, record[0].pxmlFwImage2})
                if (name) adapter.images.push_back(*name);
        }
        if (auto failure = prove_images(st, images)) refuse_bundle(st, *failure);
    }

    const std::size_t rows = parse.rows.size();
    st.g_ninfo.clear();
    for (const ReportDevice& d : parse.rows) st.g_ninfo.push_back(row_of(d));

    // Deferred update: the flashing step takes the image names from the rows.
    int32_t errors = 0;
    for (std::size_t k = 0; k < rows; ++k) {
        if (stop_signal() != 0) {
            end_run_at_signal(st, k, true);
            stop_if_signalled();
        }
        if (update_device(st, parse.rows[k], k, flasher)) ++errors;
        // A stop signal that came during this device's writes: no further
        // device is flashed.
        if (shielded_signal() != 0) return end_run_after_signal(st, k, true);
    }
    // A device whose write failed fails the run, whatever the other devices
    // did; the closing event stays for the run in which every device failed.
    if (errors < parse.devices) return (st.g_iFlag & FLAG_FLASH_FAILED) ? 2 : 0;
    log_zavorara_event(st.log, TAG_ERROR, "read_discovery_report: Error at read_NIC_FW_xml_file\n");
    return 2;
}
