// Command line, banner, usage text, combination rules and mode dispatch, seen
// on the real binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "kit/texts.h"
#include "qelvex_version.h"
#include "simhost.h"

namespace {

using Words = std::vector<std::string>;

const std::string& kRule = kit::kBannerRule;
const std::string kUsage =
    "USAGE: qelvex [ -s ] [ -s [ -f ] ] [ -y ] [ -d ] [ -c ] [ -h ]\n"
    "\t With no option, interactively upgrade firmware. \n"
    "\t -s  Silently upgrade firmware.\n"
    "\t -y  Assume default response for all prompts.\n"
    "\t -d  Generates NIC Discovery xml file for currently installed version.\n"
    "\t -c  Display currently installed firmware information.\n"
    "\t -h  Display this help menu.\n";

// The banner: a 100-byte rule block, the title and copyright lines, a
// 100-byte rule block.
std::string banner_of(const std::string& out) {
    std::regex re("^\\n" + kRule + "\\nTavrelon\\n[^\\n]+\\n" + kRule + "\\n\\n");
    std::smatch m;
    if (!std::regex_search(out, m, re)) return {};
    return m.str(0);
}

std::string words_text(const Words& w) {
    std::string s;
    for (const auto& x : w) s += "[" + x.substr(0, 40) + "]";
    return s;
}

TEST(CommandLine, BannerStructure) {
    simhost::Host host;
    auto r = host.run({"-s", "-c"});
    std::string banner = banner_of(r.out);
    ASSERT_FALSE(banner.empty()) << r.out;
    EXPECT_EQ(banner.substr(0, 100), "\n" + kRule + "\n");
    EXPECT_EQ(banner.substr(banner.size() - 100), kRule + "\n\n");
    // -s -c: the refusal's usage text is silenced by -s.
    EXPECT_EQ(r.out, banner);
    EXPECT_EQ(r.status, 1);
}

TEST(CommandLine, HelpPrintsUsageWithoutBanner) {
    simhost::Host host;
    auto r = host.run({"-h"});
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(host.exists("dediv_ZED.log"));
}

// "--version" alone prints the version and nothing else, before anything is
// opened; next to another word it is an unknown option like any other.
TEST(CommandLine, VersionQuery) {
    simhost::Host host;
    auto r = host.run({"--version"});
    EXPECT_EQ(r.out, std::string("qelvex ") + kQelvexVersion + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(host.exists("dediv_ZED.log"));

    r = host.run({"--version", "r.xml"});
    EXPECT_EQ(r.out, "Unknown command line option: ?\n" + kUsage);
    EXPECT_EQ(r.status, 1);
}

// qelvex-check and qelvex-status answer --help (their usage) and --version on
// standard output with status 0, whatever follows.
TEST(OwnTools, HelpAndVersion) {
    simhost::Host host;
    const std::pair<const char*, std::string> tools[] = {{QELVEX_CHECK_BIN, "qelvex-check"},
                                                         {QELVEX_STATUS_BIN, "qelvex-status"}};
    for (const auto& [bin, name] : tools) {
        SCOPED_TRACE(name);
        auto r = host.run_program(bin, {name, "--help", "--bogus"});
        EXPECT_EQ(r.out.rfind("usage: " + name + " ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("       " + name + " --help | --version\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        r = host.run_program(bin, {name, "--version", "--bogus"});
        EXPECT_EQ(r.out, name + " " + kQelvexVersion + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// Refusals before the banner: usage text only, status 1, no mode runs.
TEST(CommandLine, PrecheckRefusals) {
    const std::vector<Words> cases = {
        {"x"},
        {"/S"},
        {"-"},
        {""},
        {"/F", "-s"},
        {"a", "b", "c", "d"},
        {"eth0", "-bootenable", "other"},
        {"eth0", "-bootenable", "iscsi", "extra"},
        {"-s", "-u", "report.xml"},
        {"-d", std::string(4096, 'r')},
        {"\xff\xfe"},
    };
    for (const Words& w : cases) {
        simhost::Host host;
        auto r = host.run(w);
        EXPECT_EQ(r.out, kUsage) << words_text(w);
        EXPECT_EQ(r.status, 1) << words_text(w);
        EXPECT_FALSE(host.exists("dediv_ZED.log")) << words_text(w);
    }
}

TEST(CommandLine, BootEnableFormPrintsNothing) {
    for (const char* what : {"rom", "iscsi", "disabled"}) {
        simhost::Host host;
        auto r = host.run({"myeth1", "-bootenable", what});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLine, UnknownOptionsAndMissingArgument) {
    struct Case {
        Words words;
    } cases[] = {{{"-z"}}, {{"-u"}}, {{"-\xff"}}};
    for (const Case& c : cases) {
        simhost::Host host;
        auto r = host.run(c.words);
        EXPECT_EQ(r.out, "Unknown command line option: ?\n" + kUsage) << words_text(c.words);
        EXPECT_NE(r.err.find("option"), std::string::npos) << r.err;
        EXPECT_EQ(r.status, 1);
    }
}

// Combination refusals come after the banner; the usage text is silenced by
// -s, -d and -u.
TEST(CommandLine, CombinationRefusals) {
    struct Case {
        Words words;
        bool usage_visible;
    } cases[] = {
        {{"-s", "-y"}, false}, {{"-s", "-p"}, false}, {{"-d", "-c"}, false}, {{"-d", "-s"}, false},
        {{"-fu", "r.xml"}, false},  // -u silences
        {{"-c", "-y"}, true},  {{"-y", "-f"}, true},  {{"-p", "-f"}, true}, {{"-c", "-f"}, true},
        {{"-cp"}, true},       {{"-fy"}, true},       {{"-d", "-y"}, false},
        {{"-yd"}, false},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        auto r = host.run(c.words);
        std::string banner = banner_of(r.out);
        ASSERT_FALSE(banner.empty()) << words_text(c.words) << r.out;
        EXPECT_EQ(r.out, banner + (c.usage_visible ? kUsage : "")) << words_text(c.words);
        EXPECT_EQ(r.status, 1) << words_text(c.words);
        EXPECT_FALSE(host.exists("dediv_ZED.log")) << words_text(c.words);
    }
    simhost::Host host;
    auto r = host.run({"-s", "-h"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
}

// Each mode opens the event log first; an unopenable log names the mode by
// its line number. This shows which mode a command line reaches.
TEST(CommandLine, DispatchAndLogOpenFailure) {
    struct Case {
        Words words;
        int line;
    } cases[] = {
        {{}, 323},
        {{"x-y"}, 323},
        {{"-p"}, 323},
        {{"-f"}, 323},
        {{"/F"}, 323},
        {{"-s"}, 323},
        {{"/s", "/F"}, 323},
        {{"-s", "-f"}, 323},
        {{"-y"}, 323},
        {{"-c"}, 814},
        {{"-c", "-c"}, 814},
        {{"-d"}, 2037},
        {{"/d"}, 2037},
        {{"-d", "my.xml"}, 2037},
        {{"-d", std::string(4095, 'r')}, 2037},
        {{"-u", "r.xml"}, 2868},
        {{"/u", "r.xml"}, 2868},
        {{"-su", "r.xml"}, 2868},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        std::filesystem::create_directory(host.workdir() / "dediv_ZED.log");
        auto r = host.run(c.words);
        EXPECT_FALSE(banner_of(r.out).empty()) << words_text(c.words);
        EXPECT_EQ(r.err, "FWUPG_ERROR: could not open dediv_ZED.log (21), dediv_ZED," + std::to_string(c.line) + "\n")
            << words_text(c.words);
        EXPECT_EQ(r.status, 1) << words_text(c.words);
        EXPECT_EQ(host.flash_calls().size(), 0u);
    }
}

// The report path: the second word after an option. (A name glued to -u is
// refused: test_hostile_files.)
TEST(CommandLine, ReportPathRules) {
    struct Case {
        Words words;
        std::string path;
    } cases[] = {
        {{"-u", "given.xml"}, "given.xml"},
        {{"/u", "given.xml"}, "given.xml"},
        {{"-su", "given.xml"}, "given.xml"},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        auto r = host.run(c.words);
        EXPECT_EQ(r.status, 2) << words_text(c.words);
        EXPECT_NE(host.event_log().find("read_discovery_report: Failed to open " + c.path + "\n"), std::string::npos)
            << words_text(c.words) << host.event_log();
    }
}

// Words that are not options are skipped wherever they stand, also when the
// environment asks getopt to stop at the first of them.
TEST(CommandLine, NonOptionWordsAreSkippedWhateverTheEnvironment) {
    for (bool posixly_correct : {false, true}) {
        // The runner hands the test's environment to qelvex.
        if (posixly_correct) setenv("POSIXLY_CORRECT", "1", 1);
        simhost::Host host;
        std::filesystem::create_directory(host.workdir() / "dediv_ZED.log");
        auto r = host.run({"a-b", "-c"});
        unsetenv("POSIXLY_CORRECT");
        EXPECT_EQ(r.err, "FWUPG_ERROR: could not open dediv_ZED.log (21), dediv_ZED,814\n") << posixly_correct;
        EXPECT_EQ(r.status, 1);
    }
}

TEST(CommandLine, EventLogLineFormat) {
    simhost::Host host;
    host.run({"-u", "absent.xml"});
    host.run({"-u", "absent.xml"});
    std::regex line(R"(\[ERROR\]     \[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                    R"([ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\] )"
                    R"(read_discovery_report: Failed to open absent.xml\n\n)");
    std::string log = host.event_log();
    // Appended across runs, never truncated.
    EXPECT_TRUE(std::regex_match(log, std::regex("(" + std::string(R"(\[ERROR\]     \[[^\]]{24}\] )") +
                                                 "read_discovery_report: Failed to open absent.xml\\n\\n){2}")))
        << log;
    EXPECT_TRUE(std::regex_search(log, line)) << log;
}

TEST(CommandLine, NoAdaptersRunsTheUpgradeAndReportsNothingFound) {
    simhost::Host host;
    auto r = host.run({});
    ASSERT_FALSE(banner_of(r.out).empty());
    EXPECT_NE(r.out.find("NO Interface Found\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nNIC firmware update did not complete.  Check log for errors. \n"), std::string::npos);
    EXPECT_EQ(r.status, 1);
}

}  // namespace
