// One flashing run per host: the flashing modes hold an exclusive flock(2) on
// kRunLockPath from before discovery until the process ends. Admins can hold
// the same lock from scripts (util-linux flock) during a maintenance window.
#pragma once

#include <cstdint>

#include "front/run_state.h"

inline constexpr const char* kRunLockPath = "/run/lock/qelvex.lock";
inline constexpr int32_t kStatusLockHeld = 2;

class RunLock {
public:
    RunLock() = default;
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    // Takes the lock without waiting. Returns 0 when it is held now, and also
    // when the lock file cannot be opened or locked for another reason (a
    // warning event, then the run goes on unlocked). Returns kStatusLockHeld
    // when another process holds it: an error event and, unless the console
    // is silent, a console line. Events open the event log with
    // `event_log_line`, as the mode would.
    int32_t take(RunState& st, int event_log_line);

private:
    int fd_ = -1;
};
