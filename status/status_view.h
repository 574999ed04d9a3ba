// What qelvex-status knows of a host: the history of flashing runs and, when
// given, a discovery report, joined per adapter; and its three forms (text
// for people, JSON for scripts, a node_exporter textfile for Prometheus).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/report_format.h"
#include "records/history.h"

inline constexpr int kStatusSchema = 1;  // "schema" of the JSON form

// Exit statuses, also the JSON "exit_status".
inline constexpr int kStatusAllWell = 0;
inline constexpr int kStatusRebootPending = 1;
inline constexpr int kStatusFailed = 2;  // the last run had a failed adapter or could not finish
inline constexpr int kStatusNothingKnown = 3;

struct StatusAdapter {
    std::string address;
    std::optional<std::string> product;
    std::optional<std::string> running_version;
    std::optional<std::string> offered_version;
    std::optional<bool> update_available;
    std::optional<AdapterRecord> last;  // the adapter's last history record
    bool reboot_pending = false;
};

struct StatusRun {
    RunRecord run;  // the "run" record, or the "run-start" record of a run that did not finish
    bool finished = false;
    std::array<int, kAdapterResultNames.size()> adapters{};  // its adapter records per result
    std::vector<std::string> failed;                         // addresses of its failed adapters
};

struct StatusView {
    std::string boot_id;
    std::optional<std::string> history_path;  // when the history (or its older generation) exists
    std::optional<std::string> report_path;
    std::optional<int64_t> report_time;  // the report file's modification time
    std::optional<StatusRun> last_run;
    std::vector<StatusAdapter> adapters;  // sorted by address
    std::vector<DamagedLine> damaged;
    bool reboot_pending = false;
    int exit_status = kStatusNothingKnown;
    std::string message;  // the last line of the text form
};

// Joins the history and the report rows (null: no report) into the view.
StatusView build_status(const History& history, const std::string& history_path, const ReportParse* report,
                        const std::optional<std::string>& report_path, std::optional<int64_t> report_time,
                        const std::string& boot_id);

std::string status_text(const StatusView& view);
std::string status_json(const StatusView& view);
// The node_exporter textfile; `version` is the writer's, for qelvex_build_info.
std::string status_prometheus(const StatusView& view, const std::string& version);

// True when `offered` is newer than `running`, component by component.
bool version_newer(const std::string& offered, const std::string& running);
// A label value of the Prometheus text format: valid UTF-8, with backslash,
// double quote and newline escaped.
std::string prometheus_label_value(const std::string& text);
