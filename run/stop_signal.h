// Stop signals outside the writes of a flashing run. While a StopGuard is
// up, the signals that usually end a run (kStopSignals; those qelvex was
// started with ignored stay ignored) are remembered instead: the run stops
// at its next safe point (a question, the next adapter, the end of the
// probes) by throwing a RunStop that carries the signal, main writes the
// run's closing record, and then qelvex ends by that signal, as it would
// have at once (a shell sees 130 for SIGINT). The write shield
// (upgrade/write_shield.h) takes over during an adapter's writes.
#pragma once

#include <signal.h>

#include <array>
#include <string>

#include "common/process_runner.h"
#include "run/run_state.h"

// Catches the stop signals (kStopSignals) that are not ignored with
// `handler` from construction to destruction, every stop signal blocked
// while it runs, and calls interrupted by them restarted (a remembered
// signal must not cut a wait or a write of the console or the event log). A
// signal that qelvex was started with ignored (nohup, a service that
// ignores SIGPIPE) stays ignored: it stops nothing. On destruction the
// dispositions found are restored, each only where `handler` is still the
// one set: a disposition the run set meanwhile (SIGPIPE ignored for its
// closing lines) stays. Used by the stop guard below and, during an
// adapter's writes, by the write shield (upgrade/write_shield.h), which
// takes over from it.
class StopSignalCatch {
public:
    explicit StopSignalCatch(void (*handler)(int));
    ~StopSignalCatch();
    StopSignalCatch(const StopSignalCatch&) = delete;
    StopSignalCatch& operator=(const StopSignalCatch&) = delete;

private:
    void (*handler_)(int);
    std::array<struct sigaction, kStopSignals.size()> saved_{};
    std::array<bool, kStopSignals.size()> caught_{};
};

class StopGuard {
public:
    StopGuard();
    ~StopGuard();
    StopGuard(const StopGuard&) = delete;
    StopGuard& operator=(const StopGuard&) = delete;

private:
    StopSignalCatch catch_;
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
