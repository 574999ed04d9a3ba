#include "upgrade/write_shield.h"

#include <signal.h>

#include <array>
#include <csignal>
#include <cstdio>

#include "common/process_runner.h"
#include "run/console.h"
#include "run/stop_signal.h"
#include "recording/run_record.h"

namespace {

volatile std::sig_atomic_t g_caught = 0;

extern "C" void remember_signal(int sig) {
    if (g_caught == 0) g_caught = sig;
}

}  // namespace

WriteShield::WriteShield() : catch_(remember_signal) {}

WriteShield::~WriteShield() {
    // Output still buffered is written while the shield holds: a reader of
    // the output that went away is remembered as a stop, not a death.
    std::fflush(stdout);
}

int shielded_signal() { return g_caught; }

namespace {

// Records the stop reason "stopped by NAME" and adapter `from` and every
// later one as stopped; returns how many adapters that leaves untouched
// (`every_row`: every row counts, else those whose firmware is known).
std::size_t record_stop_from(RunState& st, std::size_t from, const std::string& name, bool every_row) {
    std::size_t left = 0;
    for (std::size_t j = from; j < st.g_ninfo.size(); ++j)
        if (every_row || (st.g_ninfo[j].flags & NIC_FW_KNOWN)) ++left;
    record_stop_reason(st, "stopped by " + name);
    record_rest_stopped(st, from, "not reached: stopped by " + name, every_row);
    return left;
}

int32_t stop_after_signal(RunState& st, const std::string& bus, std::size_t left) {
    const int sig = shielded_signal();
    // A reader of the output that went away (a pipe's reader that the same
    // Ctrl-C ended, or the stop itself) must not turn the stop into a death
    // by SIGPIPE at the closing line: the run ends with its status.
    signal(SIGPIPE, SIG_IGN);
    const std::string name = stop_signal_name(sig);
    const char* noun = left == 1 ? "adapter" : "adapters";
    log_event(st.log, TAG_WARNING, "Run stopped by %s after the writes of %s; %zu %s left untouched\n", name.c_str(),
              bus.c_str(), left, noun);
    print_message(st, format_bounded(kMessageSize, "\nFirmware upgrade stopped by %s; %zu %s left untouched. \n",
                                     name.c_str(), left, noun));
    // A failed write outranks the stop.
    return (st.g_iFlag & FLAG_FLASH_FAILED) ? kStatusFlashFailed : kStatusStoppedBySignal;
}

}  // namespace

int32_t end_run_after_signal(RunState& st, std::size_t index, bool every_row) {
    const std::size_t left = record_stop_from(st, index + 1, stop_signal_name(shielded_signal()), every_row);
    return stop_after_signal(st, index < st.g_ninfo.size() ? st.g_ninfo[index].pbus_info.value_or("") : "", left);
}

void end_run_at_signal(RunState& st, std::size_t index, bool every_row) {
    const std::string name = stop_signal_name(stop_signal());
    const std::size_t left = record_stop_from(st, index, name, every_row);
    const char* noun = left == 1 ? "adapter" : "adapters";
    const std::string bus = index < st.g_ninfo.size() ? st.g_ninfo[index].pbus_info.value_or("") : "";
    log_event(st.log, TAG_WARNING, "Run stopped by %s before the writes of %s; %zu %s left untouched\n", name.c_str(),
              bus.c_str(), left, noun);
}
