// One flashing run per host: the flashing modes hold an exclusive flock(2) on
// kRunLockPath from before discovery until the process ends, and the EPROM
// tool inherits it during a write, so that the lock stays held until the
// tool has ended even when qelvex is killed. Admins can hold the same lock
// from scripts (util-linux flock) during a maintenance window. The lock lies
// in /run, where only root can create files; a lock that cannot be had for
// any reason refuses the run.
#pragma once

#include <cstdint>

#include "run/run_state.h"

inline constexpr const char* kRunLockPath = "/run/qelvex.lock";
inline constexpr int32_t kStatusLockHeld = 2;

class RunLock {
public:
    RunLock() = default;
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    // Takes the lock without waiting. Returns 0 when it is held now. Returns
    // kStatusLockHeld when another process holds it, or when the lock file
    // cannot be opened or locked or is not a regular file owned by root: an
    // error event and, unless the console is silent, a console line. Events
    // open the event log with `event_log_line`, as the mode would.
    int32_t take(RunState& st, int event_log_line);

private:
    int fd_ = -1;
};

// The descriptor of the run lock held by this process, -1 when none is: the
// one descriptor the EPROM tool inherits.
int held_run_lock_fd();
