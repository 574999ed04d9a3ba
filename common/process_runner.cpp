#include "common/process_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

long long now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Step of a wait where no process descriptor can be had, and of the wait
// until the processes of a killed probe are gone.
constexpr long kWaitStepMs = 2;

void sleep_ms(long ms) {
    struct timespec step = {0, ms * 1000000};
    while (nanosleep(&step, &step) != 0 && errno == EINTR) {
    }
}

bool g_setup_done = false;
sigset_t g_ignored_at_start;

// The first stop signal that came while a probe ran, 0 when none did.
volatile std::sig_atomic_t g_probe_signal = 0;

extern "C" void remember_probe_signal(int sig) {
    if (g_probe_signal == 0) g_probe_signal = sig;
}

bool currently_ignored(int sig) {
    struct sigaction old {};
    return sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

// The process ids of qelvex's children (single-threaded: the main thread's
// list is the whole list). Falls back to a scan of /proc.
std::vector<pid_t> children_of_self() {
    std::vector<pid_t> pids;
    const pid_t self = getpid();
    std::ifstream list("/proc/self/task/" + std::to_string(self) + "/children");
    if (list) {
        for (long pid; list >> pid;) pids.push_back(static_cast<pid_t>(pid));
        return pids;
    }
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return pids;
    while (const dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t paren = text.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream rest(text.substr(paren + 1));
        char state = 0;
        long ppid = 0;
        if (rest >> state >> ppid && ppid == self) pids.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    }
    closedir(proc);
    return pids;
}

// Reaps every child that has ended; stores the wait status of `leader` when
// it is among them. Returns false once qelvex has no child left.
bool reap_ended_children(pid_t leader, int& leader_status, bool& leader_reaped) {
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(-1, &status, WNOHANG);
        if (got > 0) {
            if (got == leader) {
                leader_status = status;
                leader_reaped = true;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return !(got < 0 && errno == ECHILD);
    }
}

void write_all(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// What the child reads between its start and the exec: built by the parent
// before the start, in the parent's memory, which the child shares.
struct ChildStart {
    const ChildPlan* plan = nullptr;
    char** argv = nullptr;
    const sigset_t* program_mask = nullptr;  // the signal mask the program starts with
    pid_t parent = 0;
    int out_write = -1;   // standard output's pipe, when captured
    int exec_write = -1;  // close-on-exec pipe of the exec's failure
};

// The child's stack: the parent's stack is in use in the parent, which
// waits in clone() until the child has called exec or ended. Made once and
// kept: one child starts at a time, and only between its start and its exec
// does it run on this stack. A guard page below it turns an overflow into a
// fault.
constexpr std::size_t kChildStackBytes = 256 * 1024;
constexpr std::size_t kGuardBytes = 4096;

// The child runs on a stack the address sanitizer does not know: the code
// of the child itself is not instrumented (the functions it calls return
// normally, and clean up what they mark).
// (GCC says so with __SANITIZE_ADDRESS__, clang with __has_feature.)
#if defined(__SANITIZE_ADDRESS__)
#define QELVEX_CHILD_CODE __attribute__((no_sanitize_address))
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QELVEX_CHILD_CODE __attribute__((no_sanitize_address))
#endif
#endif
#ifndef QELVEX_CHILD_CODE
#define QELVEX_CHILD_CODE
#endif

// The top of the child's stack, nullptr with errno when none can be had.
char* child_stack_top() {
    static char* top = nullptr;
    if (top != nullptr) return top;
    void* stack =
        mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return nullptr;
    if (mprotect(stack, kGuardBytes, PROT_NONE) != 0) {
        const int err = errno;
        munmap(stack, kChildStackBytes);
        errno = err;
        return nullptr;
    }
    top = static_cast<char*>(stack) + kChildStackBytes;
    return top;
}

// Reports `err` to the parent through the exec pipe and ends the child.
[[noreturn]] QELVEX_CHILD_CODE void child_fail(const ChildStart& c, int err) {
    ssize_t ignored = write(c.exec_write, &err, sizeof err);
    (void)ignored;
    _exit(c.plan->exec_failed_status);
}

// The child from its start to the exec. It shares qelvex's memory and runs
// while qelvex is stopped in clone(): it only makes async-signal-safe system
// calls, allocates nothing and writes no memory of qelvex but errno.
QELVEX_CHILD_CODE int child_main(void* arg) {
    const ChildStart& c = *static_cast<const ChildStart*>(arg);
    const ChildPlan& plan = *c.plan;
    // All signals are blocked here. qelvex's handlers must never run in the
    // child (they would act on qelvex's memory): caught signals go back to
    // their default now, as the exec would do; ignored ones stay ignored.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN) continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(sig, &dfl, nullptr);
    }
    if (plan.probe) {
        // Its own group, so that the command and all it started end
        // together; it dies with qelvex; it may write to the terminal
        // from outside the foreground group.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != c.parent) _exit(plan.exec_failed_status);
        signal(SIGTTOU, SIG_IGN);
    }
    if (plan.ignore_stop_signals) {
        for (int sig : kStopSignals) signal(sig, SIG_IGN);
    }
    if (plan.capture_output) {
        if (c.out_write == STDOUT_FILENO)
            fcntl(STDOUT_FILENO, F_SETFD, 0);
        else
            dup2(c.out_write, STDOUT_FILENO);
    }
    // No descriptor of qelvex but the standard ones and the one named
    // reaches the program.
    close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    if (plan.inherit_fd > STDERR_FILENO) fcntl(plan.inherit_fd, F_SETFD, 0);
    sigprocmask(SIG_SETMASK, c.program_mask, nullptr);
    if (plan.before_exec) {
        // Told apart from an exec failure by its sign.
        if (const int refused = plan.before_exec(); refused != 0) child_fail(c, -refused);
    }
    if (!plan.announce.empty()) write_all(STDOUT_FILENO, plan.announce);
    if (plan.exec_fd >= 0)
        fexecve(plan.exec_fd, c.argv, environ);
    else
        execv(plan.path.c_str(), c.argv);
    child_fail(c, errno);
}

// Starts the child without copying qelvex's memory: it runs in that memory,
// on its own stack, and qelvex goes on once it has called exec or ended
// (clone with CLONE_VM and CLONE_VFORK), so the cost of a start does not grow
// with what qelvex holds. The child's pid, or -1 with errno.
pid_t start_child(ChildStart& start) {
    char* const stack_top = child_stack_top();
    if (stack_top == nullptr) return -1;
    // No handler of qelvex runs in the child before it has set its
    // dispositions: every signal is blocked over the start, and those that
    // came meanwhile reach qelvex once it goes on.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &before);
    const pid_t pid = clone(child_main, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    const int err = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = err;
    return pid;
}

}  // namespace

void process_runner_setup() {
    sigemptyset(&g_ignored_at_start);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (currently_ignored(sig)) sigaddset(&g_ignored_at_start, sig);
    }
    g_setup_done = true;
    signal(SIGCHLD, SIG_DFL);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::atexit([] { end_leftover_children(); });
}

bool ignored_at_start(int sig) {
    if (g_setup_done) return sigismember(&g_ignored_at_start, sig) == 1;
    return currently_ignored(sig);
}

void end_leftover_children() {
    int status = 0;
    bool reaped = false;
    const long long until = now_ms() + kEndWaitMilliseconds;
    while (reap_ended_children(-1, status, reaped) && now_ms() < until) {
        for (pid_t pid : children_of_self()) kill(pid, SIGKILL);
        sleep_ms(kWaitStepMs);
    }
}

child_process::child_process(const ChildPlan& plan) {
    probe_ = plan.probe;
    wait_descendants_ = plan.wait_descendants && !plan.probe;
    if (probe_ && plan.limit_seconds > 0)
        deadline_ms_ = now_ms() + static_cast<long long>(plan.limit_seconds) * 1000;

    // Everything the child needs is built before the start: it only makes
    // system calls.
    std::vector<char*> argv;
    std::vector<std::string> words = plan.argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // The child would otherwise write its output ahead of ours, or print our
    // buffered output a second time.
    std::fflush(stdout);
    std::fflush(stderr);

    sigprocmask(SIG_SETMASK, nullptr, &saved_mask_);
    if (probe_) {
        // A stop signal during a probe ends qelvex as before, but only after
        // the probe and all it started are ended: it is caught, and held
        // blocked outside the waits for the probe.
        g_probe_signal = 0;
        struct sigaction sa {};
        sa.sa_handler = remember_probe_signal;
        sigemptyset(&sa.sa_mask);
        sigset_t block;
        sigemptyset(&block);
        for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
            const int sig = kStopSignals[i];
            if (ignored_at_start(sig) || currently_ignored(sig)) continue;
            sigaction(sig, &sa, &saved_[i]);
            caught_[i] = true;
            sigaddset(&block, sig);
        }
        sigprocmask(SIG_BLOCK, &block, nullptr);
        signals_held_ = true;
    }

    int out_pipe[2] = {-1, -1};
    int exec_pipe[2] = {-1, -1};
    if ((plan.capture_output && pipe2(out_pipe, O_CLOEXEC) != 0) || pipe2(exec_pipe, O_CLOEXEC) != 0) {
        end_.error = errno;
        for (int fd : {out_pipe[0], out_pipe[1]})
            if (fd >= 0) close(fd);
        return;
    }

    ChildStart start;
    start.plan = &plan;
    start.argv = argv.data();
    start.program_mask = &saved_mask_;
    start.parent = getpid();
    start.out_write = out_pipe[1];
    start.exec_write = exec_pipe[1];
    const pid_t pid = start_child(start);
    if (pid < 0) {
        end_.error = errno;
        for (int fd : {out_pipe[0], out_pipe[1], exec_pipe[0], exec_pipe[1]})
            if (fd >= 0) close(fd);
        return;
    }

    if (probe_) setpgid(pid, pid);  // also here, so that a kill cannot miss the group
    if (out_pipe[1] >= 0) close(out_pipe[1]);
    close(exec_pipe[1]);
    pid_ = pid;

    // Nothing to read: the program runs. An errno: it never ran.
    int err = 0;
    ssize_t got;
    while ((got = read(exec_pipe[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    close(exec_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof err)) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (out_pipe[0] >= 0) close(out_pipe[0]);
        end_.fate = ChildEnd::Fate::exec_failed;
        end_.prepare_failed = err < 0;
        end_.error = err < 0 ? -err : err;
        end_.wait_status = (plan.exec_failed_status & 0xff) << 8;
        if (probe_) end_probe();
        return;
    }

    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (plan.capture_output) {
        out_fd_ = out_pipe[0];
        cookie_io_functions_t io{};
        io.read = &child_process::read_output;
        stream_ = fopencookie(this, "r", io);
    }
}

int child_process::remaining_ms() const {
    if (deadline_ms_ == 0) return -1;
    const long long left = deadline_ms_ - now_ms();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

void child_process::give_up(bool timed_out) {
    if (timed_out) end_.timed_out = true;
    if (given_up_ || pid_ <= 0) return;
    given_up_ = true;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
}

ssize_t child_process::read_output(void* self, char* buf, std::size_t size) {
    auto* child = static_cast<child_process*>(self);
    for (;;) {
        if (child->probe_ && g_probe_signal != 0) child->give_up(false);
        if (child->given_up_) {
            errno = child->end_.timed_out ? ETIMEDOUT : EINTR;
            return -1;
        }
        struct pollfd p[2] = {{child->out_fd_, POLLIN, 0}, {child->pidfd_, POLLIN, 0}};
        // A probe's output ends when the probe has ended: a helper it left
        // holding the pipe does not hold the read.
        const nfds_t count = child->probe_ && child->pidfd_ >= 0 ? 2 : 1;
        const int left = child->remaining_ms();
        struct timespec ts = {left / 1000, static_cast<long>(left % 1000) * 1000000};
        const int ready = left == 0 ? 0 : ppoll(p, count, left < 0 ? nullptr : &ts, &child->saved_mask_);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -1;
        if (ready == 0) {
            child->give_up(true);
            continue;
        }
        if (p[0].revents != 0) {
            const ssize_t n = read(child->out_fd_, buf, size);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
        return 0;  // the probe ended and left nothing more to read
    }
}

bool child_process::wait_leader_blocking() {
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid_, &status, 0);
        if (got == pid_) {
            end_.wait_status = status;
            return true;
        }
        if (got < 0 && errno != EINTR) {
            end_.error = errno;
            return false;
        }
    }
}

void child_process::end_probe() {
    // The leader is not reaped yet, so the group id cannot have gone to
    // another process: the whole group is killed, then everything qelvex
    // has as children (the leader, and what the probe started and left
    // orphaned: qelvex is their subreaper) is ended and reaped, until the
    // group is gone too.
    const pid_t group = pid_ > 0 ? pid_ : -1;
    if (group > 0) kill(-group, SIGKILL);
    int status = 0;
    bool reaped = group <= 0;
    const long long until = now_ms() + kEndWaitMilliseconds;
    for (;;) {
        const bool children_left = reap_ended_children(group, status, reaped);
        const bool group_left = group > 0 && kill(-group, 0) == 0;
        if ((!children_left && !group_left) || now_ms() >= until) break;
        for (pid_t pid : children_of_self()) kill(pid, SIGKILL);
        sleep_ms(kWaitStepMs);
    }
    if (group > 0) {
        if (reaped) {
            end_.wait_status = status;
        } else {
            end_.fate = ChildEnd::Fate::lost;
            end_.error = ECHILD;
        }
    }
}

void child_process::wait_all_children() {
    // What the child started and left comes back to qelvex, its subreaper:
    // every child qelvex has now is part of the write.
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(-1, &status, 0);
        if (got > 0 || (got < 0 && errno == EINTR)) continue;
        return;  // ECHILD: none left
    }
}

void child_process::restore_signals() {
    if (!signals_held_) return;
    signals_held_ = false;
    const int sig = g_probe_signal;
    for (std::size_t i = 0; i < kStopSignals.size(); ++i)
        if (caught_[i]) sigaction(kStopSignals[i], &saved_[i], nullptr);
    // The stop signal that came during the probe ends qelvex now, as it
    // would have at once without the probe.
    if (sig != 0) {
        g_probe_signal = 0;
        raise(sig);
    }
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
}

const ChildEnd& child_process::wait() {
    if (waited_) return end_;
    waited_ = true;
    if (stream_ != nullptr) {
        std::fclose(stream_);  // the cookie has no close function
        stream_ = nullptr;
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
    if (pid_ > 0) {
        if (!probe_) {
            end_.fate = wait_leader_blocking() ? ChildEnd::Fate::exited : ChildEnd::Fate::lost;
            if (wait_descendants_) wait_all_children();
        } else {
            // Wait for the leader's end (without reaping it) until the limit
            // or a stop signal; then end the group and all it started.
            const long long give_up_until_ms = now_ms() + kEndWaitMilliseconds;
            for (;;) {
                if (g_probe_signal != 0) give_up(false);
                siginfo_t info{};
                const int rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
                if (rc == 0 && info.si_pid == pid_) break;
                if (rc < 0 && errno != EINTR) break;
                if (given_up_ && now_ms() >= give_up_until_ms) break;
                int left = given_up_ ? static_cast<int>(kWaitStepMs) : remaining_ms();
                if (left == 0) {
                    give_up(true);
                    continue;
                }
                if (pidfd_ >= 0) {
                    struct pollfd p = {pidfd_, POLLIN, 0};
                    struct timespec ts = {left / 1000, static_cast<long>(left % 1000) * 1000000};
                    ppoll(&p, 1, left < 0 ? nullptr : &ts, &saved_mask_);
                } else {
                    sleep_ms(left < 0 ? 10 : std::min<long>(left, 10));
                    sigset_t pending;
                    sigpending(&pending);
                    for (int sig : kStopSignals)
                        if (sigismember(&pending, sig) == 1) give_up(false);
                }
            }
            end_.fate = ChildEnd::Fate::exited;
            end_probe();
        }
        if (end_.fate != ChildEnd::Fate::lost) {
            if (WIFSIGNALED(end_.wait_status)) {
                end_.fate = ChildEnd::Fate::signalled;
                end_.status = WTERMSIG(end_.wait_status);
            } else {
                end_.fate = ChildEnd::Fate::exited;
                end_.status = WEXITSTATUS(end_.wait_status);
            }
        }
        pid_ = -1;
    } else if (end_.fate == ChildEnd::Fate::exec_failed) {
        end_.status = WEXITSTATUS(end_.wait_status);
    }
    if (pidfd_ >= 0) {
        close(pidfd_);
        pidfd_ = -1;
    }
    restore_signals();
    return end_;
}

std::string child_end_text(const ChildEnd& end) {
    switch (end.fate) {
    case ChildEnd::Fate::exited: return "exited with status " + std::to_string(end.status);
    case ChildEnd::Fate::signalled:
        return "was ended by signal " + std::to_string(end.status) + " (" + strsignal(end.status) + ")";
    case ChildEnd::Fate::exec_failed:
    case ChildEnd::Fate::not_started: return std::string("could not be started: ") + std::strerror(end.error);
    case ChildEnd::Fate::lost:
        return std::string("has an unknown outcome (waiting for it failed: ") + std::strerror(end.error) + ")";
    }
    return "";
}
