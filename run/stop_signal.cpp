/*
 * Turns stop signals into a controlled end of the run. While a StopGuard is up, remember_stop
 * keeps the first signal in g_stop. stop_if_signalled turns that signal into a RunStop at safe
 * points, and wait_for_input_or_stop is one such point. end_by_signal later ends the process by
 * the same signal, once main has written its records.
 */
#include "run/stop_signal.h"

#include <poll.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "common/process_runner.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void remember_stop(int sig) {
    // Only the first signal is kept, so the RunStop and the exit status name the signal that came
    // first.
    if (g_stop == 0) g_stop = sig;
}

bool g_up = false;

}  // namespace

StopSignalCatch::StopSignalCatch(void (*handler)(int)) : handler_(handler) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        struct sigaction now {};
        // Signals found ignored are not caught, so the destructor leaves them untouched.
        caught_[i] = sigaction(kStopSignals[i], nullptr, &now) == 0 && now.sa_handler != SIG_IGN;
        if (caught_[i]) sigaction(kStopSignals[i], &sa, &saved_[i]);
    }
}

StopSignalCatch::~StopSignalCatch() {
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        struct sigaction now {};
        if (caught_[i] && sigaction(kStopSignals[i], nullptr, &now) == 0 && now.sa_handler == handler_)
            sigaction(kStopSignals[i], &saved_[i], nullptr);
    }
}

StopGuard::StopGuard() : catch_(remember_stop) { g_up = true; }

StopGuard::~StopGuard() { g_up = false; }

int stop_signal() { return g_stop; }

std::string stop_signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGHUP: return "SIGHUP";
    case SIGTERM: return "SIGTERM";
    case SIGPIPE: return "SIGPIPE";
    default: return "signal " + std::to_string(sig);
    }
}

void stop_if_signalled() {
    const int sig = g_stop;
    if (sig == 0) return;
    // For example, SIGINT (2) gives status 130.
    throw RunStop{kSignalStatusBase + sig, "stopped by " + stop_signal_name(sig), sig};
}

void wait_for_input_or_stop(int fd) {
    if (!g_up) return;
    // The stop signals are let in only inside ppoll, so that one cannot come
    // between the test of the flag and the wait.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : kStopSignals) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    while (g_stop == 0) {
        pollfd p{fd, POLLIN, 0};
        // ppoll swaps in the old mask only for the wait; after EINTR the loop tests g_stop again.
        const int ready = ppoll(&p, 1, nullptr, &old);
        if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    stop_if_signalled();
}

void end_by_signal(int sig) {
    std::fflush(nullptr);
    // The default action is restored before raising, because the remembering handler would only
    // record the signal again.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}
