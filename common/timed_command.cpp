/*
 * Reads the probe time limit and runs one probe as a child_process with captured output under that
 * limit. Both constructors fill a ChildPlan and keep the child only if it started. close() waits,
 * records a timeout and returns the wait status. The destructor calls close(), so a dropped object
 * still waits for its child.
 */
#include "common/timed_command.h"

#include <cerrno>
#include <cstdlib>

int probe_time_limit_seconds() {
    const char* text = std::getenv(kProbeLimitTestingVariable);
    // Requiring a leading digit refuses the sign and white space that strtol would accept.
    if (text == nullptr || *text < '0' || *text > '9') return kProbeTimeLimitSeconds;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // "5s", "0" and "600" all leave the 60-second default in place.
    if (errno != 0 || *end != '\0' || value < 1 || value > kProbeTimeLimitSeconds) return kProbeTimeLimitSeconds;
    return static_cast<int>(value);
}

timed_command::timed_command(const std::string& command, int limit_seconds) {
    // The shell replaces itself by the command, so that the command is the
    // child that dies with qelvex.
    ChildPlan plan;
    plan.path = "/bin/sh";
    plan.argv = {"sh", "-c", "exec " + command};
    plan.capture_output = true;
    plan.probe = true;
    plan.limit_seconds = limit_seconds;
    child_ = std::make_unique<child_process>(plan);
    if (!child_->started()) child_.reset();
}

timed_command::timed_command(const std::string& path, const std::vector<std::string>& argv, int limit_seconds,
                             std::function<int()> before_exec) {
    ChildPlan plan;
    plan.path = path;
    plan.argv = argv;
    plan.capture_output = true;
    plan.probe = true;
    plan.limit_seconds = limit_seconds;
    plan.before_exec = std::move(before_exec);
    child_ = std::make_unique<child_process>(plan);
    if (!child_->started() || child_->output() == nullptr) {
        // Waiting on a child that failed to start yields its fate. An error of 0 is turned into
        // EIO, so a start failure always carries a nonzero error.
        const ChildEnd& end = child_->wait();
        if (end.fate == ChildEnd::Fate::exec_failed || end.fate == ChildEnd::Fate::not_started)
            start_failure_ = StartFailure{end.error != 0 ? end.error : EIO, end.prepare_failed};
        child_.reset();
    }
}

int timed_command::close() {
    if (!child_) return -1;
    const ChildEnd& end = child_->wait();
    timed_out_ = end.timed_out;
    // A lost child reports status 0.
    const int status = end.fate == ChildEnd::Fate::lost ? 0 : end.wait_status;
    // Resetting makes a second close(), such as the one in the destructor, return -1.
    child_.reset();
    return status;
}
