#include "upgrade/write_shield.h"

#include <signal.h>

#include <array>
#include <csignal>

#include "front/console.h"

namespace {

constexpr std::array<int, 5> kShielded = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE};

volatile std::sig_atomic_t g_caught = 0;

extern "C" void remember_signal(int sig) {
    if (g_caught == 0) g_caught = sig;
}

std::array<struct sigaction, kShielded.size()> g_saved{};

}  // namespace

WriteShield::WriteShield() {
    struct sigaction sa {};
    sa.sa_handler = remember_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kShielded) sigaddset(&sa.sa_mask, sig);
    // Restarted calls: a remembered signal must not cut a wait or a write of
    // the console or the event log.
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kShielded.size(); ++i) sigaction(kShielded[i], &sa, &g_saved[i]);
}

WriteShield::~WriteShield() {
    for (std::size_t i = 0; i < kShielded.size(); ++i) sigaction(kShielded[i], &g_saved[i], nullptr);
}

void ignore_shielded_signals() {
    for (int sig : kShielded) signal(sig, SIG_IGN);
}

int shielded_signal() { return g_caught; }

std::string shielded_signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGHUP: return "SIGHUP";
    case SIGTERM: return "SIGTERM";
    case SIGPIPE: return "SIGPIPE";
    default: return "signal " + std::to_string(sig);
    }
}

int32_t stop_after_signal(RunState& st, const std::string& bus, std::size_t left) {
    const int sig = shielded_signal();
    // A reader of the output that went away must not turn the stop into a
    // death by SIGPIPE at the closing line: the run ends with its status.
    if (sig == SIGPIPE) signal(SIGPIPE, SIG_IGN);
    const std::string name = shielded_signal_name(sig);
    const char* noun = left == 1 ? "adapter" : "adapters";
    log_event(st.log, TAG_WARNING, "Run stopped by %s after the writes of %s; %zu %s left untouched\n", name.c_str(),
              bus.c_str(), left, noun);
    print_message(st, format_bounded(kMessageSize, "\nFirmware upgrade stopped by %s; %zu %s left untouched. \n",
                                     name.c_str(), left, noun));
    return kStatusStoppedBySignal;
}
