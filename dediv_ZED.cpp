// qelvex entry point: the command-line pre-check, option parsing, banner,
// usage text, option combination rules and the dispatch to one mode.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "front/console.h"
#include "front/run_lock.h"
#include "front/run_state.h"
#include "report/report.h"
#include "upgrade/upgrade.h"

namespace {

constexpr int kPrecheckGo = 0;
constexpr int kPrecheckRefused = 2;
constexpr int kPrecheckBootEnable = 256;

constexpr const char* kCopyright = "Copyright (c) 2026 Dediv Rovi-Zuri Corporation. All rights reserved.";

bool has_hyphen(const char* word) { return std::strchr(word, '-') != nullptr; }

// Rewrites a slash option ("/d") to its hyphen form in place.
void unslash(char* word, std::string_view letters) {
    if (word[0] == '/' && word[1] != '\0' && word[2] == '\0' && letters.find(word[1]) != std::string_view::npos)
        word[0] = '-';
}

}  // namespace

// Limits the command line to four words, rewrites slash options and fixes the
// report path. 0: go on; 2: refused; 256: the boot-enable form.
int verify_cmd_line_options(int argc, char** pargv, RunState& st) {
    switch (argc) {
    case 1:
        return kPrecheckGo;
    case 2:
        unslash(pargv[1], "dusF");
        if (!has_hyphen(pargv[1]) || std::strcmp(pargv[1], "-") == 0) return kPrecheckRefused;
        st.g_XMLDiscoveryReport = g_XMLDiscoveryReportDefault;
        return kPrecheckGo;
    case 3:
        unslash(pargv[1], "dus");
        unslash(pargv[2], "F");
        if (!has_hyphen(pargv[1]) || std::strcmp(pargv[1], "-") == 0) return kPrecheckRefused;
        // The report path holds at most kPathSize - 1 characters; a longer
        // one is refused rather than cut to a different file name.
        if (std::strlen(pargv[2]) > kPathSize - 1) return kPrecheckRefused;
        st.g_XMLDiscoveryReport = pargv[2];
        return kPrecheckGo;
    case 4:
        if (std::strstr(pargv[1], "eth") != nullptr && std::strcmp(pargv[2], "-bootenable") == 0 &&
            (std::strcmp(pargv[3], "rom") == 0 || std::strcmp(pargv[3], "iscsi") == 0 ||
             std::strcmp(pargv[3], "disabled") == 0))
            return kPrecheckBootEnable;
        return kPrecheckRefused;
    default:
        return kPrecheckRefused;
    }
}

void usage(const RunState& st) {
    print_message(st, "USAGE: qelvex [ -s ] [ -s [ -f ] ] [ -y ] [ -d ] [ -c ] [ -h ]\n");
    print_message(st, "\t With no option, interactively upgrade firmware. \n");
    print_message(st, "\t -s  Silently upgrade firmware.\n");
    print_message(st, "\t -y  Assume default response for all prompts.\n");
    print_message(st, "\t -d  Generates NIC Discovery xml file for currently installed version.\n");
    print_message(st, "\t -c  Display currently installed firmware information.\n");
    print_message(st, "\t -h  Display this help menu.\n");
}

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
    RunState st;

    int pre = verify_cmd_line_options(argc, argv, st);
    if (pre == kPrecheckBootEnable) return 0;
    if (pre != kPrecheckGo) {
        usage(st);
        return 1;
    }

    // The leading '-' makes getopt hand back words that are not options (as
    // code 1) instead of stopping at them, whatever the environment says, so
    // they are skipped wherever they stand.
    int opt;
    while ((opt = getopt(argc, argv, "-hcsFfipydu:")) != -1) {
        switch (opt) {
        case 1: break;
        case 'c': st.g_iFlag |= FLAG_SHOW_CURRENT; break;
        case 's': st.g_iFlag |= FLAG_SILENT; break;
        case 'f':
        case 'F': st.g_iFlag |= FLAG_FORCE; break;
        case 'p': st.g_iFlag |= FLAG_OPT_P; break;
        case 'y': st.g_iFlag |= FLAG_ASSUME_DEFAULT; break;
        case 'd': st.g_iFlag |= FLAG_DISCOVER; break;
        case 'u': st.g_iFlag |= FLAG_FROM_REPORT; break;
        case 'h': usage(st); return 1;
        case 'i':
            // -i takes no value on this command line, so it is refused.
            usage(st);
            return 1;
        default:
            print_msg(st, "Unknown command line option: %c\n", opt);
            usage(st);
            return 1;
        }
    }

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
