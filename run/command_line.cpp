// Command line of qelvex: the pre-check over the raw words, the usage text
// and the option parsing.
#include "run/command_line.h"

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "run/console.h"

namespace {

bool has_hyphen(const char* word) { return std::strchr(word, '-') != nullptr; }

// Rewrites a slash option ("/d") to its hyphen form in place.
void unslash(char* word, std::string_view letters) {
    if (word[0] == '/' && word[1] != '\0' && word[2] == '\0' && letters.find(word[1]) != std::string_view::npos)
        word[0] = '-';
}

}  // namespace

bool asks_for_version(int argc, char** argv) { return argc == 2 && std::strcmp(argv[1], "--version") == 0; }

int verify_cmd_line_options(int argc, char** pargv, RunState& st) {
    switch (argc) {
    case 1:
        return kPrecheckGo;
    case 2:
        unslash(pargv[1], "dusF");
        if (!has_hyphen(pargv[1]) || std::strcmp(pargv[1], "-") == 0) return kPrecheckRefused;
        st.options.report_path = g_XMLDiscoveryReportDefault;
        return kPrecheckGo;
    case 3:
        unslash(pargv[1], "dus");
        unslash(pargv[2], "F");
        if (!has_hyphen(pargv[1]) || std::strcmp(pargv[1], "-") == 0) return kPrecheckRefused;
        // The report path holds at most kPathSize - 1 characters; a longer
        // one is refused rather than cut to a different file name.
        if (std::strlen(pargv[2]) > kPathSize - 1) return kPrecheckRefused;
        st.options.report_path = pargv[2];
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

int parse_command_line_options(int argc, char** argv, RunState& st) {
    // glibc's getopt starts over, and reads the option string afresh, when
    // optind is 0.
    optind = 0;
    // The leading '-' makes getopt hand back words that are not options (as
    // code 1) instead of stopping at them, whatever the environment says, so
    // they are skipped wherever they stand.
    int opt;
    while ((opt = getopt(argc, argv, "-hcsFfipydu:")) != -1) {
        switch (opt) {
        case 1: break;
        case 'c': st.options.given |= FLAG_SHOW_CURRENT; break;
        case 's': st.options.given |= FLAG_SILENT; break;
        case 'f':
        case 'F': st.options.given |= FLAG_FORCE; break;
        case 'p': st.options.given |= FLAG_OPT_P; break;
        case 'y': st.options.given |= FLAG_ASSUME_DEFAULT; break;
        case 'd': st.options.given |= FLAG_DISCOVER; break;
        case 'u':
            // The report is named by the next word (the pre-check took it);
            // a name glued to -u ("-ur.xml") is not the report that would be
            // read, so the command line is refused before anything is done.
            if (optarg != argv[optind - 1]) {
                usage(st);
                return 1;
            }
            st.options.given |= FLAG_FROM_REPORT;
            break;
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
    return kOptionsParsed;
}
