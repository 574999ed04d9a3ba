// qelvex entry point: the command line (run/command_line.h), the banner,
// the option combination rules and the dispatch to one mode.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/process_runner.h"
#include "run/command_line.h"
#include "run/console.h"
#include "run/run_lock.h"
#include "run/run_state.h"
#include "run/stop_signal.h"
#include "qelvex_version.h"
#include "report/report.h"
#include "recording/run_record.h"
#include "upgrade/upgrade.h"

namespace {

constexpr const char* kCopyright = "Copyright (c) 2026 Dediv Rovi-Zuri Corporation. All rights reserved.";

}  // namespace

static void print_banner() {
    std::string rule(98, '#');
    std::string block1 = "\n" + rule + "\n";
    std::fwrite(block1.data(), 1, block1.size(), stdout);
    std::string title = std::string(g_ProductTitle) + "\n" + kCopyright;
    std::printf("%s\n", title.c_str());
    std::string block2 = rule + "\n\n";
    std::fwrite(block2.data(), 1, block2.size(), stdout);
}

namespace {

// Option combination rules: an option and the options refused with it.
// The rules of the options checked before any mode runs; the rule of a mode
// option is checked where that mode is dispatched (for -u after the run lock
// is taken).
struct CombinationRule {
    int32_t option;
    int32_t refused;
    bool at_dispatch;
};
constexpr int32_t kRefusedWithSilent = FLAG_SHOW_CURRENT | FLAG_OPT_P | FLAG_ASSUME_DEFAULT | FLAG_DISCOVER;
constexpr int32_t kRefusedWithForce =
    FLAG_SHOW_CURRENT | FLAG_OPT_P | FLAG_ASSUME_DEFAULT | FLAG_DISCOVER | FLAG_FROM_REPORT;
constexpr int32_t kRefusedWithAssumeDefault =
    FLAG_SHOW_CURRENT | FLAG_FORCE | FLAG_OPT_P | FLAG_DISCOVER | FLAG_FROM_REPORT;
constexpr int32_t kRefusedWithOptP = FLAG_SHOW_CURRENT | FLAG_SILENT | FLAG_FORCE | FLAG_DISCOVER | FLAG_FROM_REPORT;
constexpr int32_t kRefusedWithShowCurrent =
    FLAG_SILENT | FLAG_FORCE | FLAG_OPT_P | FLAG_ASSUME_DEFAULT | FLAG_DISCOVER | FLAG_FROM_REPORT;
constexpr int32_t kRefusedWithDiscover =
    FLAG_SHOW_CURRENT | FLAG_SILENT | FLAG_FORCE | FLAG_OPT_P | FLAG_ASSUME_DEFAULT | FLAG_FROM_REPORT;
constexpr int32_t kRefusedWithFromReport = FLAG_SHOW_CURRENT | FLAG_FORCE | FLAG_OPT_P | FLAG_ASSUME_DEFAULT | FLAG_DISCOVER;
static_assert(kRefusedWithSilent == 0x39);
static_assert(kRefusedWithForce == 0x79);
static_assert(kRefusedWithAssumeDefault == 0x6d);
static_assert(kRefusedWithOptP == 0x67);
static_assert(kRefusedWithShowCurrent == 0x7e);
static_assert(kRefusedWithDiscover == 0x5f);
static_assert(kRefusedWithFromReport == 0x3d);

constexpr CombinationRule kCombinationRules[] = {
    {FLAG_SILENT, kRefusedWithSilent, false},
    {FLAG_FORCE, kRefusedWithForce, false},
    {FLAG_ASSUME_DEFAULT, kRefusedWithAssumeDefault, false},
    {FLAG_OPT_P, kRefusedWithOptP, false},
    {FLAG_SHOW_CURRENT, kRefusedWithShowCurrent, true},
    {FLAG_DISCOVER, kRefusedWithDiscover, true},
    {FLAG_FROM_REPORT, kRefusedWithFromReport, true},
};

// True when the run holds `option` together with an option its rule refuses.
bool refused_combination(const RunState& st, int32_t option) {
    for (const CombinationRule& rule : kCombinationRules)
        if (rule.option == option) return st.options.has(rule.option) && st.options.has(rule.refused);
    return false;
}

}  // namespace

namespace {

// -d: the discovery, and its record in the run history however it ends.
int discover(RunState& st) {
    int32_t status = 0;
    std::string reason;
    try {
        status = discover_HW(st);
        reason = st.failure;
    } catch (const RunStop& stop) {
        status = stop.status;
        reason = stop.reason;
    }
    record_discovery(st, status, reason);
    return status;
}

// The flashing modes: one run per host, from before discovery to exit, and
// its run record however it ends.
int flash(RunState& st) {
    RunLock lock;
    if (int32_t held = lock.take(st, run_mode(st.options) == RunMode::FromReport ? kLogSiteDeferredUpdate : kLogSiteUpgrade); held != 0) return held;

    if (run_mode(st.options) == RunMode::FromReport && refused_combination(st, FLAG_FROM_REPORT)) {
        usage(st);
        return 1;
    }
    // The run history: a start record now, each adapter as it is done (the
    // reboot-required marker as soon as one is written), the run record at
    // the end.
    RunRecorder recorder;
    st.recorder = &recorder;
    recorder.begin(st);
    int32_t status = 0;
    int signal = 0;
    {
        // A stop signal outside the writes ends the run at its next safe
        // point, with its records, and then qelvex as the signal would.
        const StopGuard guard;
        try {
            status = run_mode(st.options) == RunMode::FromReport ? read_discovery_report(st) : fwupg(st);
        } catch (const RunStop& stop) {
            status = stop.status;
            signal = stop.signal;
            if (!recorder.has_stop_reason()) recorder.set_stop_reason(stop.reason);
        }
        recorder.end(st, status);
        st.recorder = nullptr;
    }
    if (signal != 0) end_by_signal(signal);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything starts a child: the signal dispositions and the
    // subreaper that the process runner's rules rely on.
    process_runner_setup();
    if (asks_for_version(argc, argv)) {
        std::printf("qelvex %s\n", kQelvexVersion);
        return 0;
    }
    RunState st;

    int pre = verify_cmd_line_options(argc, argv, st);
    if (pre == kPrecheckBootEnable) return 0;
    if (pre != kPrecheckGo) {
        usage(st);
        return 1;
    }

    if (int status = parse_command_line_options(argc, argv, st); status != kOptionsParsed) return status;

    print_banner();

    for (const CombinationRule& rule : kCombinationRules) {
        if (!rule.at_dispatch && refused_combination(st, rule.option)) {
            usage(st);
            return 1;
        }
    }

    // A flow that cannot go on throws RunStop; only here does the run end.
    try {
        if (run_mode(st.options) == RunMode::ShowCurrent) {
            if (refused_combination(st, FLAG_SHOW_CURRENT)) {
                usage(st);
                return 1;
            }
            return show_current(st);
        }
        if (run_mode(st.options) == RunMode::Discover) {
            if (refused_combination(st, FLAG_DISCOVER)) {
                usage(st);
                return 1;
            }
            return discover(st);
        }
        return flash(st);
    } catch (const RunStop& stop) {
        return stop.status;
    }
}
