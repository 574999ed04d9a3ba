// The record of one flashing run in the run history (records/history.h):
// main owns a RunRecorder for the flashing modes and hands it to the run
// through RunState::recorder (run/run_journal.h); the upgrade loop and the deferred update
// record each adapter as soon as its outcome is known, and the flashing step
// marks the host reboot-required as soon as an adapter's second write
// succeeded. Main appends the run record however the run ends (a RunStop
// included). Nothing here changes a run's outcome: a failure to write the
// history or the reboot-required marker becomes a WARNING event, and the run
// goes on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "run/adapter_outcome.h"
#include "run/run_journal.h"
#include "run/run_state.h"
#include "records/history.h"
#include "records/reboot_required.h"

class RunRecorder final : public RunJournal {
public:
    explicit RunRecorder(std::filesystem::path history = default_history_path(),
                         std::filesystem::path reboot_dir = kRebootRequiredDir);
    RunRecorder(const RunRecorder&) = delete;
    RunRecorder& operator=(const RunRecorder&) = delete;

    // Opens the history and appends the run-start record (mode from the
    // option bits, working directory, boot id, version).
    void begin(RunState& st);
    // Appends the record of one adapter. `offered` and `chosen` override
    // what the adapter's catalog entries say (the deferred update knows them
    // from the report and its catalog lookup).
    // `outcome`: what the flashing step did with it, for a flashed or
    // failed adapter (the entry, images and tool statuses it records).
    void adapter(RunState& st, const nic_info& nic, AdapterResult result, const std::string& reason,
                 const std::optional<std::string>& offered, const std::optional<std::string>& chosen,
                 const AdapterOutcome* outcome) override;
    // Both images of an adapter are written: marks the host reboot-required
    // now, so that whatever ends the run after this leaves the marker.
    void adapter_written(RunState& st) override;
    // Why the run stops before its last adapter (the operator quit, a signal).
    void set_stop_reason(const std::string& reason) override { run_.stop_reason = reason; }
    bool has_stop_reason() const { return run_.stop_reason.has_value(); }
    // Appends the run record; after a run that flashed an adapter, makes sure
    // the host is marked reboot-required; syncs the history.
    void end(RunState& st, int32_t exit_status);

    int flashed() const { return run_.adapters[static_cast<std::size_t>(AdapterResult::Flashed)]; }

private:
    void warn(RunState& st, const std::string& failure);

    HistoryAppender history_;
    std::filesystem::path reboot_dir_;
    RunRecord run_;
    bool begun_ = false;
    bool marked_ = false;  // the reboot-required marker is set
    std::vector<std::string> pending_;  // failures met before the event log was open
};

// Appends the record of a discovery (-d) that ended with `exit_status`: the
// report's absolute path when it was written (status 0), otherwise why it
// failed (`reason`). Takes no run lock: the history's own lock orders it
// with a flashing run's appends. A failure is a WARNING event.
void record_discovery(RunState& st, int32_t exit_status, const std::string& reason,
                      const std::filesystem::path& history = default_history_path());

// The mode name (one of kRunModeNames) of a flashing run's options.
const char* run_mode_name(const RunOptions& options);

// Hooks of the loops; each does nothing outside a recorded run.
void record_adapter(RunState& st, const nic_info& nic, AdapterResult result, const std::string& reason,
                    const std::optional<std::string>& offered = std::nullopt,
                    const std::optional<std::string>& chosen = std::nullopt);
// An adapter the flashing step was handed, with its outcome: flashed, failed
// (with the step's reason) or, when the step wrote nothing and found no
// fault, skipped with `skipped_reason`.
void record_flash_outcome(RunState& st, const nic_info& nic, const AdapterOutcome& outcome,
                          const std::string& skipped_reason,
                          const std::optional<std::string>& offered = std::nullopt,
                          const std::optional<std::string>& chosen = std::nullopt);
// The Dediv adapters of the inventory that could not be probed: not-probed.
void record_unprobed(RunState& st);
// A probed adapter after the upgrade loop judged (or, after an answer c, did
// not judge) and flashed it: flashed, failed, declined or skipped.
void record_upgrade_outcome(RunState& st, const nic_info& nic, bool judged, const AdapterOutcome& outcome);
// The adapters of the table from `from` on that were still to be judged (the
// probed ones; with every_row, as in the deferred update, every row):
// stopped, with the reason.
void record_rest_stopped(RunState& st, std::size_t from, const std::string& reason, bool every_row = false);
void record_stop_reason(RunState& st, const std::string& reason);
// The flashing step wrote both images of an adapter.
void note_adapter_written(RunState& st);
