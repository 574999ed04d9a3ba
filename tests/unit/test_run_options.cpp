// The run's options apart from its outcome: the command line fills the
// options once, and each rule that reads them answers for the option sets
// that reach a mode, whatever else the options carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/command_line.h"
#include "run/run_state.h"
#include "recording/run_record.h"

namespace {

struct Rules {
    RunMode mode;
    bool silenced;
    bool yes_unasked;
    bool skips_current;
    std::string recorded;
};

bool operator==(const Rules& a, const Rules& b) {
    return a.mode == b.mode && a.silenced == b.silenced && a.yes_unasked == b.yes_unasked &&
           a.skips_current == b.skips_current && a.recorded == b.recorded;
}

Rules rules_of(const RunOptions& o) {
    return {run_mode(o), console_silenced(o), answers_yes_unasked(o), skips_current_adapters(o), run_mode_name(o)};
}

// Parses the words as qelvex does (pre-check, then options) into st.
void parse(RunState& st, std::vector<std::string> words) {
    words.insert(words.begin(), "qelvex");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    EXPECT_EQ(verify_cmd_line_options(argc, argv.data(), st), kPrecheckGo);
    EXPECT_EQ(parse_command_line_options(argc, argv.data(), st), kOptionsParsed);
}

std::string report_path_of(std::vector<std::string> words) {
    RunState st;
    parse(st, std::move(words));
    return st.options.report_path;
}

}  // namespace

TEST(RunOptions, RulesOfEveryOptionSetThatReachesAMode) {
    using M = RunMode;
    struct Case {
        std::vector<std::string> words;
        Rules want;
    } cases[] = {
        {{}, {M::Upgrade, false, false, false, "interactive"}},
        {{"-p"}, {M::Upgrade, false, false, false, "interactive"}},
        {{"-f"}, {M::Upgrade, false, false, false, "interactive"}},
        {{"-y"}, {M::Upgrade, false, true, false, "assume-yes"}},
        {{"-s"}, {M::Upgrade, true, true, true, "silent"}},
        {{"/s", "/F"}, {M::Upgrade, true, true, false, "silent-force"}},
        {{"-c"}, {M::ShowCurrent, false, false, false, "interactive"}},
        {{"-d", "r.xml"}, {M::Discover, true, false, false, "interactive"}},
        {{"-u", "r.xml"}, {M::FromReport, true, false, false, "update"}},
        {{"-su", "r.xml"}, {M::FromReport, true, true, false, "silent-update"}},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& w : c.words) what += w + " ";
        RunState st;
        parse(st, c.words);
        EXPECT_EQ(st.g_iFlag, 0) << what;  // the command line sets no outcome
        EXPECT_TRUE(rules_of(st.options) == c.want) << what;
        // An adapter filter changes none of the rules: -s with a list of
        // adapters still skips current adapters and does not rewrite them.
        st.options.adapters = {"0000:81:00.0"};
        EXPECT_TRUE(rules_of(st.options) == c.want) << what << "with an adapter filter";
        // Nor does an option bit that no rule knows yet (the free 0x0080).
        st.options.given |= 0x0080;
        EXPECT_TRUE(rules_of(st.options) == c.want) << what << "with an option added later";
    }
}

TEST(RunOptions, ReportPathFromThePrecheck) {
    EXPECT_EQ(report_path_of({}), "");
    EXPECT_EQ(report_path_of({"-d"}), "nicdiscovery.xml");
    EXPECT_EQ(report_path_of({"-d", "r.xml"}), "r.xml");
}
