// qelvex entry point: the command line (front/command_line.h), the banner,
// the option combination rules and the dispatch to one mode.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/process_runner.h"
#include "front/command_line.h"
#include "front/console.h"
#include "front/run_lock.h"
#include "front/run_state.h"
#include "report/report.h"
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

// Option combination rules: an option and the mask of the options refused
// with it.
struct CombinationRule {
    int32_t option;
    int32_t refused;
};
static constexpr CombinationRule kCombinationRules[] = {
    {FLAG_SILENT, 0x39},
    {FLAG_FORCE, 0x79},
    {FLAG_ASSUME_DEFAULT, 0x6d},
    {FLAG_OPT_P, 0x67},
};

int main(int argc, char** argv) {
    // Before anything starts a child: the signal dispositions and the
    // subreaper that the process runner's rules rely on.
    process_runner_setup();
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
        if ((st.g_iFlag & rule.option) && (st.g_iFlag & rule.refused)) {
            usage(st);
            return 1;
        }
    }

    if (st.g_iFlag & FLAG_SHOW_CURRENT) {
        if (st.g_iFlag & 0x7e) {
            usage(st);
            return 1;
        }
        return show_current(st);
    }
    if (st.g_iFlag & FLAG_DISCOVER) {
        if (st.g_iFlag & 0x5f) {
            usage(st);
            return 1;
        }
        return discover_HW(st);
    }

    // The flashing modes: one run per host, from before discovery to exit.
    RunLock lock;
    if (int32_t held = lock.take(st, (st.g_iFlag & FLAG_FROM_REPORT) ? 2868 : 323); held != 0) return held;

    if (st.g_iFlag & FLAG_FROM_REPORT) {
        if (st.g_iFlag & 0x3d) {
            usage(st);
            return 1;
        }
        return read_discovery_report(st);
    }
    return fwupg(st);
}
