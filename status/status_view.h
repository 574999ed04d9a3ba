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
#include "trust/accepted_bundles.h"

inline constexpr int kStatusSchema = 1;  // "schema" of the JSON form

// Exit statuses, also the JSON "exit_status".
inline constexpr int kStatusAllWell = 0;
inline constexpr int kStatusRebootPending = 1;
// The last run had a failed adapter or could not finish, firmware did not
// activate, or the newest discovery failed.
inline constexpr int kStatusFailed = 2;
inline constexpr int kStatusNothingKnown = 3;
inline constexpr int kStatusCannotTell = 4;  // the command line, the report or the history cannot be used
// Adapters shown: a host has far fewer; a damaged history may name more
// addresses, and those past the limit are counted, not shown.
inline constexpr std::size_t kStatusMaxAdapters = 1024;

// The reasons qelvex -d records when it finds no Dediv adapter (a bus
// without any fabric-class device, or whose fabric adapters are all of
// other makers): a host without adapters, not a failed discovery.
inline constexpr const char* kDiscoveryNoAdapter = "no Dediv adapter found";
inline constexpr const char* kDiscoveryNoFabricAdapter = "no fabric adapter found";

// Activation states of an adapter (the JSON "activation"; none: never
// flashed by qelvex, or its firmware is unknown after a failed write).
inline constexpr const char* kActivationPendingReboot = "pending-reboot";  // flashed in this boot
inline constexpr const char* kActivationUnverified = "unverified";  // flashed in an earlier boot, not probed since
inline constexpr const char* kActivationActivated = "activated";
inline constexpr const char* kActivationFailed = "failed";

struct StatusAdapter {
    std::string address;
    std::optional<std::string> product;
    std::optional<std::string> running_version;
    std::optional<std::string> offered_version;
    std::optional<bool> update_available;
    // From the report's row, when the report lists the adapter: the action
    // the report recommends, as written, and the adapter's catalog key
    // ("VENID-DEVID-SUBVENID-SUBDEVID-type") that qelvex looks it up by.
    std::optional<std::string> action;
    std::optional<std::string> model;
    std::optional<AdapterRecord> last;  // the adapter's last history record
    bool reboot_pending = false;
    std::optional<std::string> activation;        // one of the kActivation* states
    std::optional<std::string> expected_version;  // the version last written to it
    std::optional<std::string> written;           // when it was written (RFC 3339)
    // A write failed after firmware was written to it: what it holds is
    // unknown, and it is to be flashed again before a reboot.
    bool state_unknown = false;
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
    std::optional<DiscoveryRecord> last_discovery;
    // The newest discovery failed (probed nothing, refused the bundle, wrote
    // no report); one that found no Dediv adapter did not fail.
    bool discovery_failed = false;
    bool no_adapter = false;  // the newest discovery found no Dediv adapter
    // When the newest discovery that did not fail ended: the report's time,
    // or that of a newer discovery that found no adapter.
    std::optional<int64_t> discovery_time;
    std::vector<StatusAdapter> adapters;  // sorted by address
    std::size_t adapters_not_shown = 0;   // addresses past kStatusMaxAdapters
    std::vector<DamagedLine> damaged;     // the first few
    std::size_t damaged_count = 0;
    // The host's live signed bundle: the one accepted last (the host's record
    // of accepted bundles), or the one the newest discovery judged when that
    // discovery is newer; `bundle_judged` then holds its time, and
    // `bundle->accepted` stays empty.
    std::optional<trust::LastAcceptedBundle> bundle;
    std::optional<std::string> bundle_judged;
    bool reboot_pending = false;
    int exit_status = kStatusNothingKnown;
    std::vector<std::string> notes;  // one line per adapter that needs the operator
    std::string message;             // the last line of the text form
};

// Shows the bundle the newest discovery judged in place of the one accepted
// last (already in v.bundle, from the record) when the discovery is the newer.
void prefer_judged_bundle(StatusView& v);

// The report of the newest discovery that wrote one, or none; none also when
// a newer discovery found no Dediv adapter (the host has none now).
std::optional<std::string> last_discovery_report(const History& history);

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
// A text as a terminal may show it: valid UTF-8, control characters as '?'.
std::string printable_text(const std::string& text);
