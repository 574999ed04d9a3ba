#include "common/timed_command.h"

#include <cerrno>
#include <cstdlib>

int probe_time_limit_seconds() {
    const char* text = std::getenv(kProbeLimitTestingVariable);
    if (text == nullptr || *text < '0' || *text > '9') return kProbeTimeLimitSeconds;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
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

timed_command::timed_command(int exec_fd, const std::vector<std::string>& argv, int limit_seconds) {
    ChildPlan plan;
    plan.path = argv.empty() ? std::string() : argv[0];
    plan.exec_fd = exec_fd;
    plan.argv = argv;
    plan.capture_output = true;
    plan.probe = true;
    plan.limit_seconds = limit_seconds;
    child_ = std::make_unique<child_process>(plan);
    if (!child_->started()) child_.reset();
}

int timed_command::close() {
    if (!child_) return -1;
    const ChildEnd& end = child_->wait();
    timed_out_ = end.timed_out;
    const int status = end.fate == ChildEnd::Fate::lost ? 0 : end.wait_status;
    child_.reset();
    return status;
}
