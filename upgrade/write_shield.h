// The write shield: while both writes of one adapter run, the signals that
// usually end a run (kStopSignals: SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE;
// those qelvex was started with ignored stay ignored) end neither
// qelvex nor the EPROM tool. qelvex only remembers the first one; the tool
// runs with them ignored (an ignored signal stays ignored across exec), so a
// terminal, a kill of the whole process group or a service manager's kill of
// every process of the run cannot cut a write in half. SIGKILL cannot be
// shielded.
#pragma once

#include <cstdint>
#include <string>

#include "run/run_state.h"
#include "run/stop_signal.h"

// Catches the shielded signals from construction to destruction and restores
// the dispositions found before (run/stop_signal.h, StopSignalCatch). Not
// nestable.
class WriteShield {
public:
    WriteShield();
    ~WriteShield();
    WriteShield(const WriteShield&) = delete;
    WriteShield& operator=(const WriteShield&) = delete;

private:
    StopSignalCatch catch_;
};

// The first signal that arrived while a shield was up, 0 when none did.
int shielded_signal();

// Ends a flashing loop after adapter `index` when a signal arrived during its
// writes: records the stop reason "stopped by SIGINT" and every later
// adapter as stopped ("not reached: stopped by SIGINT") in the run history,
// logs the warning "Run stopped by SIGINT after the writes of <bus>; N
// adapters left untouched\n", prints "\nFirmware upgrade stopped by SIGINT;
// N adapters left untouched. \n" through the console printer and returns the
// exit status 3, or 2 when a write of the run failed. `every_row`: every later row
// counts (a report's devices), else only those whose firmware is known (an
// upgrade's probed adapters).
int32_t end_run_after_signal(RunState& st, std::size_t index, bool every_row);

// Records a stop signal that came outside the writes, before adapter
// `index` was written: adapter `index` and every later one as stopped ("not
// reached: stopped by SIGINT"), the stop reason, and the warning "Run
// stopped by SIGINT before the writes of <bus>; N adapters left
// untouched\n". The caller then ends the run by the signal.
void end_run_at_signal(RunState& st, std::size_t index, bool every_row);

inline constexpr int32_t kStatusStoppedBySignal = 3;
inline constexpr int32_t kStatusFlashFailed = 2;
