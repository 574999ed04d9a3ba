// The one way qelvex starts a child process. The runner owns the rules every
// child follows:
// - descriptors: the child gets standard input, output and error (output
//   optionally on a pipe to qelvex) and at most one other descriptor, named
//   by the caller; everything else qelvex holds is closed at exec;
// - signal dispositions: a child starts with the dispositions qelvex was
//   started with (caught signals return to their default at exec, signals
//   that were ignored stay ignored) and the signal mask qelvex was started
//   with; on request the stop signals are ignored in it;
// - process groups: a probe runs in its own group, dies with qelvex, and
//   when it ends, is given up or qelvex is stopped by a signal, its group and
//   everything it started (also what left the group with setsid) is ended
//   and reaped before qelvex goes on;
// - a write (wait_descendants) ends when the child and everything it
//   started have ended: nothing of it is killed, and no other child starts
//   before;
// - starts that copy nothing: the child runs in qelvex's memory, on its
//   own stack, until its exec (qelvex waits meanwhile), so a start costs the
//   same however much qelvex holds; between its start and the exec the child
//   only makes system calls, with qelvex's signal handlers set aside;
// - time limits, reaping (every child is waited for), and an exec failure
//   reported apart from the child's own exit status (through a close-on-exec
//   pipe).
// One child runs at a time; qelvex is single-threaded.
#pragma once

#include <sys/types.h>

#include <array>
#include <csignal>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

// The signals that usually end a run: held off during the writes of an
// adapter, and ending a probe with qelvex outside them.
inline constexpr std::array<int, 5> kStopSignals = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE};

// Bound of the wait, after a probe's group was killed, until it and all it
// started are gone.
inline constexpr int kEndWaitMilliseconds = 5000;

// Call first thing in main: SIGCHLD back to its default (an agent may have
// started qelvex with it ignored, which makes the kernel reap children
// itself), qelvex a child subreaper (so that what a probe's helpers leave
// behind comes back to it), and an exit handler that ends and reaps any such
// process left.
void process_runner_setup();

// Ends and reaps every child qelvex still has (bounded). Also run at exit.
void end_leftover_children();

// True when `sig` was ignored when qelvex started (before the runner or the
// write shield changed anything).
bool ignored_at_start(int sig);

struct ChildPlan {
    std::string path;               // program to exec (no PATH search)
    int exec_fd = -1;               // >= 0: exec this opened, verified file instead (fexecve)
    std::vector<std::string> argv;  // argv[0] included
    int inherit_fd = -1;            // >= 0: the one extra descriptor the child keeps
    bool capture_output = false;    // standard output on a pipe, read with output()
    bool probe = false;             // own process group, dies with qelvex, ended with all it started
    bool ignore_stop_signals = false;
    std::string announce;           // written on standard output by the child just before exec
    int limit_seconds = 0;          // > 0: time limit (probes only); the group is killed when it passes
    int exec_failed_status = 127;   // exit status of a child whose exec failed
    // Not a probe: the child's end is the end of the child and of everything
    // it started (qelvex is their subreaper). wait() waits for all of them
    // and ends none.
    bool wait_descendants = false;
    // Runs in the child just before the announcement and the exec, with the
    // descriptors set up: 0 to go on, or an errno that fails the start (the
    // end is then exec_failed with prepare_failed set). The child shares
    // qelvex's memory: it may only make async-signal-safe calls, allocate
    // nothing and change no memory of qelvex.
    std::function<int()> before_exec;
};

// How a child ended.
struct ChildEnd {
    enum class Fate { not_started, exec_failed, exited, signalled, lost };
    Fate fate = Fate::not_started;
    int status = 0;       // exit status (exited), signal number (signalled)
    int error = 0;        // errno: not_started (start, pipe), exec_failed, lost (wait failed)
    int wait_status = 0;  // as waitpid gave it (exited, signalled); exec_failed: as if exited with exec_failed_status
    bool timed_out = false;
    bool prepare_failed = false;  // exec_failed: before_exec refused, the program was not exec'd
};

class child_process {
public:
    // Flushes stdout and stderr, then starts the child.
    explicit child_process(const ChildPlan& plan);
    ~child_process() { wait(); }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // False when nothing could be started (the start or a pipe failed; see wait()).
    bool started() const { return pid_ > 0 || end_.fate == ChildEnd::Fate::exec_failed; }
    // The child's standard output when captured. A read ends as at a read
    // error once the limit has passed or a stop signal came, and as at its
    // end once the child has ended and nothing more is buffered.
    std::FILE* output() const { return stream_; }
    // Closes the output, waits for the end (until the limit for a probe) and
    // reaps. A probe's group and all it started are then ended. A stop
    // signal that came during a probe ends qelvex by that signal, after the
    // probe was ended. Idempotent.
    const ChildEnd& wait();

private:
    static ssize_t read_output(void* self, char* buf, std::size_t size);
    int remaining_ms() const;
    void give_up(bool timed_out);
    bool wait_leader_blocking();
    void end_probe();
    void restore_signals();
    void wait_all_children();

    ChildEnd end_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_fd_ = -1;
    std::FILE* stream_ = nullptr;
    bool probe_ = false;
    bool wait_descendants_ = false;
    bool given_up_ = false;
    bool waited_ = false;
    long long deadline_ms_ = 0;  // CLOCK_MONOTONIC; 0: none
    bool signals_held_ = false;
    std::array<struct sigaction, kStopSignals.size()> saved_{};
    std::array<bool, kStopSignals.size()> caught_{};
    sigset_t saved_mask_{};
};

// Why a child could not be started: the errno of the start, the exec or
// before_exec (then in_before_exec is set); 0 when it was started.
struct StartFailure {
    int error = 0;
    bool in_before_exec = false;
};

// Text of a child's end for an event ("exited with status 3", "ended by
// signal 9 (Killed)", "could not be started: Permission denied").
std::string child_end_text(const ChildEnd& end);
