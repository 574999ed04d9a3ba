#include "common/timed_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

long long now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Step of the wait for a command's end where no process descriptor can be had.
constexpr int kWaitStepMs = 10;

}  // namespace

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
    deadline_ms_ = now_ms() + static_cast<long long>(limit_seconds) * 1000;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;

    // The child would otherwise write its output ahead of ours.
    std::fflush(stdout);
    std::fflush(stderr);
    // The shell replaces itself by the command, so that the command is the
    // child that dies with qelvex.
    const std::string script = "exec " + command;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return;
    }
    if (pid == 0) {
        // Its own process group, so that on expiry the command and all it
        // started go together; it dies with qelvex, so a stop of qelvex by a
        // signal does not leave it behind; and it may write to the terminal
        // from outside the foreground group.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) _exit(127);
        ::signal(SIGTTOU, SIG_IGN);
        if (pipe_fds[1] == STDOUT_FILENO)
            ::fcntl(STDOUT_FILENO, F_SETFD, 0);
        else
            ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::setpgid(pid, pid);  // also here, so that a kill cannot miss the group
    ::close(pipe_fds[1]);
    pid_ = pid;
    fd_ = pipe_fds[0];

    cookie_io_functions_t io{};
    io.read = &timed_command::read_with_deadline;
    stream_ = ::fopencookie(this, "r", io);
    if (stream_ == nullptr) close();
}

int timed_command::remaining_ms() const {
    const long long left = deadline_ms_ - now_ms();
    return left <= 0 ? 0 : static_cast<int>(left);
}

void timed_command::kill_group() {
    timed_out_ = true;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

ssize_t timed_command::read_with_deadline(void* self, char* buf, std::size_t size) {
    auto* cmd = static_cast<timed_command*>(self);
    for (;;) {
        const int left = cmd->remaining_ms();
        struct pollfd p = {cmd->fd_, POLLIN, 0};
        const int ready = left > 0 ? ::poll(&p, 1, left) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -1;
        if (ready == 0) {
            cmd->kill_group();
            errno = ETIMEDOUT;
            return -1;
        }
        const ssize_t n = ::read(cmd->fd_, buf, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

int timed_command::close() {
    if (stream_ != nullptr) {
        std::fclose(stream_);  // the cookie has no close function
        stream_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (pid_ < 0) return -1;

    // Wait for the end until the limit, then kill the group and reap.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_ || (got < 0 && errno != EINTR)) break;
        const int left = remaining_ms();
        if (left == 0) {
            kill_group();
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            struct timespec step = {0, static_cast<long>(std::min(left, kWaitStepMs)) * 1000000};
            ::nanosleep(&step, nullptr);
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    pid_ = -1;
    return status;
}
