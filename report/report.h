// Discovery report: writer (-d) and reader with the deferred update (-u).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/report_format.h"
#include "common/pci_address.h"
#include "run/run_state.h"
#include "upgrade/upgrade.h"

// ---- Mode entry points --------------------------------------------------------

// -d: builds the adapter table and writes the discovery report to
// st.options.report_path. 0 when the report was written; 2 when the inventory
// failed or the report could not be built or saved (an earlier report at the
// path is then left as it was).
int32_t discover_HW(RunState& st);

// -u: reads the report at st.options.report_path and flashes the devices it
// marks. 0 when fewer devices failed than the report holds and no write
// failed; 2 when a selected device's write failed, when every device failed,
// and on any report error. Each write goes through `flasher`
// (upgrade/flasher.h).
int32_t read_discovery_report(RunState& st, Flasher& flasher = tool_flasher());

// The event log line of an error event of the report reading, line break
// included.
std::string report_event_log_text(const ReportEvent& event);

// ---- Report limits ------------------------------------------------------------
// (the limits the reader keeps are in catalog/report_format.h)
inline constexpr std::size_t kReportHeaderNameSize = 17;
inline constexpr std::size_t kReportHeaderValueSize = 80;
inline constexpr std::size_t kReportImageTypes = 6;

// ---- Writer steps (one adapter) -------------------------------------------------

// Highest catalog version of adapter uIdx by the version sort key, "%d.%d.%d";
// empty when the adapter has no catalog entry.
std::string build_XML_FW_item_version(const RunState& st, std::string_view pFwtype, uint32_t uIdx);
// Running version of adapter IdxNic, "%d.%d.%d".
std::string build_XML_FW_item_active_version(const RunState& st, std::string_view pFwtype, int32_t IdxNic);
// "upgrade", "rewrite", "downgrade" or "Nothing"; adds NIC_SELECTED for the
// first two.
std::string recommend_XML_FW_action(RunState& st, std::string_view pFwtype, int32_t IdxNic);

// Address parts of a PCI address as the report carries them: for
// 0000:af:00.0 the bus part 0000:af, the device part 00 and the function
// part 0. No address gives empty parts.
struct ReportAddressParts {
    std::string busnumber;
    std::string devicenumber;
    std::string funcnumber;
};
ReportAddressParts report_address_parts(const std::optional<PciAddress>& address);

// Makes a value writable as an XML attribute: every byte that does not start
// a valid UTF-8 sequence of an XML character becomes '?'.
std::string xml_safe_value(std::string_view value);

// ---- Reader steps -------------------------------------------------------------

// The reading of a report, the address check (PciAddress::parse) and
// the plan of each device are in catalog/report_format.h.

// Stores the running version of a report row when the image type names a ROM
// image; logs "read_FW_cur_version: Error Wrong image type\n" otherwise.
void read_FW_cur_version(RunState& st, nic_info& pCurNinfo, std::string_view pImageType, std::string_view pVersion);
