// Stop signals outside the writes of a flashing run. While a StopGuard is
// up, the signals that usually end a run (kStopSignals; those qelvex was
// started with ignored stay ignored) are remembered instead: the run stops
// at its next safe point (a question, the next adapter, the end of the
// probes) by throwing a RunStop that carries the signal, main writes the
// run's closing record, and then qelvex ends by that signal, as it would
// have at once (a shell sees 130 for SIGINT). The write shield
// (upgrade/write_shield.h) takes over during an adapter's writes.
#pragma once

#include <string>

#include "run/run_state.h"

class StopGuard {
public:
    StopGuard();
    ~StopGuard();
    StopGuard(const StopGuard&) = delete;
    StopGuard& operator=(const StopGuard&) = delete;
};

// The first stop signal that came while a StopGuard was up, 0 when none did.
int stop_signal();

// "SIGINT", "SIGQUIT", "SIGHUP", "SIGTERM", "SIGPIPE", or "signal N".
std::string stop_signal_name(int sig);

// Throws RunStop{128 + sig, "stopped by SIGNAME", sig} when a stop signal
// came; does nothing otherwise.
void stop_if_signalled();

// Waits until `fd` has input (or its end) to read; a stop signal that came
// before or comes meanwhile while a StopGuard is up stops the run
// (stop_if_signalled) instead. Returns at once when no guard is up.
void wait_for_input_or_stop(int fd);

// Ends qelvex by `sig`: its default action restored, unblocked and raised.
// Returns only if the signal did not end the process.
void end_by_signal(int sig);
