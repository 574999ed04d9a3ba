// Whether firmware written in an earlier boot runs now. Every run that probes
// the adapters (-c, -d and the flashing modes) compares, for each adapter
// whose last "flashed" record in the run history is of an earlier boot and
// has no "activation" record yet, the version written with the version the
// adapter runs now, and appends one "activation" record for it
// (records/history.h), decided again from the history under its lock, so
// that runs probing at the same time append it once. The outcome is also an
// event of the event log of the run that appends it.
// Nothing here changes a run's outcome: a history that cannot be read or
// written is a WARNING event.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "run/run_state.h"
#include "records/history.h"

// The activation records due for the probed adapters of the table, given the
// history read and the current boot id (none when the boot id is unknown).
std::vector<ActivationRecord> due_activations(const History& history, const std::vector<nic_info>& adapters,
                                              const std::string& boot_id, const std::string& now);

// Reads the history, appends the records due and logs them.
void check_activation(RunState& st, const std::filesystem::path& history_file = default_history_path());
