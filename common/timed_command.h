// A shell command whose standard output is read under a time limit: the
// probes that ask outside programs (the EPROM tool's version query, lspci)
// must not hang a run. The command runs in its own process group; when the
// limit passes, the whole group and all it started are killed and reaped.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/process_runner.h"

// Time limit of one probe command, in seconds.
inline constexpr int kProbeTimeLimitSeconds = 60;
// Testing aid: an environment variable that can only shorten the time limit
// (a whole number of seconds from 1 to kProbeTimeLimitSeconds); any other
// value, or none, leaves the limit as it is.
inline constexpr const char* kProbeLimitTestingVariable = "QELVEX_TESTING_PROBE_LIMIT";

// The time limit in force: kProbeTimeLimitSeconds, or the shorter one the
// testing variable asks for.
int probe_time_limit_seconds();

class timed_command {
public:
    // Starts "/bin/sh -c 'exec command'" through the process runner as a
    // probe (common/process_runner.h) with its standard output on a pipe:
    // `command` is one simple command, redirections allowed.
    // Pending output on stdout and stderr is flushed first. The command is
    // killed when qelvex dies.
    timed_command(const std::string& command, int limit_seconds);
    // The same for one program started without a shell by its path, with
    // the argument vector `argv` (argv[0] included) as the shell would have
    // given it; `before_exec`, when set, runs in the child just before the
    // exec (ChildPlan::before_exec).
    timed_command(const std::string& path, const std::vector<std::string>& argv, int limit_seconds,
                  std::function<int()> before_exec);
    ~timed_command() { close(); }
    timed_command(const timed_command&) = delete;
    timed_command& operator=(const timed_command&) = delete;

    explicit operator bool() const { return child_ && child_->output() != nullptr; }
    // The output. Once the limit has passed a read ends as at a read error.
    std::FILE* get() const { return child_ ? child_->output() : nullptr; }
    // Closes the pipe and waits for the command until the limit; then the
    // command's process group and all it started are ended. Returns the wait
    // status, -1 when nothing runs.
    int close();
    // True once the limit passed before the command had ended.
    bool timed_out() const { return timed_out_; }
    // Why the command could not be started (error 0 when it was).
    const StartFailure& start_failure() const { return start_failure_; }

private:
    std::unique_ptr<child_process> child_;
    bool timed_out_ = false;
    StartFailure start_failure_;
};
