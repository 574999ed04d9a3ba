// Console printer, prompt, event log and MAC compaction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "run/console.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

using testutil::slurp;

// A private directory with the event log open in it, stdin fed from a file
// and stdout captured into a file.
class ConsoleTest : public ::testing::Test {
protected:
    // Creates the temporary directory and opens the event log there in append mode. It saves
    // duplicates of descriptors 0 and 1 so TearDown can put them back, then points descriptor 1 at
    // the "stdout" file. Closing the FILE after dup2 leaves descriptor 1 holding the file open.
    void SetUp() override {
        tmp_.emplace("qelvex-console-");
        dir_ = tmp_->path();
        st_.log.stream = std::fopen((dir_ / "log").c_str(), "a");
        ASSERT_NE(st_.log.stream, nullptr);
        // Anything still buffered in stdout would otherwise be written into the captured file
        // after the redirect.
        std::fflush(stdout);
        saved_stdout_ = dup(STDOUT_FILENO);
        saved_stdin_ = dup(STDIN_FILENO);
        std::FILE* out = std::fopen((dir_ / "stdout").c_str(), "w");
        ASSERT_NE(out, nullptr);
        dup2(fileno(out), STDOUT_FILENO);
        std::fclose(out);
    }
    // Flushes before restoring descriptor 1, so captured text reaches the file and not the
    // terminal. It removes the directory last, after both descriptors are back.
    void TearDown() override {
        std::fflush(stdout);
        dup2(saved_stdout_, STDOUT_FILENO);
        close(saved_stdout_);
        dup2(saved_stdin_, STDIN_FILENO);
        close(saved_stdin_);
        // A fully read feed leaves stdin's end-of-file flag set; clearing it keeps the next test
        // from seeing end of input at once.
        std::clearerr(stdin);
        tmp_.reset();
    }
    // The writer sits in its own scope so the file is closed and complete before it is reopened as
    // descriptor 0. Each call replaces the previous input, so each case reads only its own text.
    void feed(const std::string& input) {
        {
            std::ofstream f(dir_ / "stdin", std::ios::binary | std::ios::trunc);
            f << input;
        }
        std::FILE* in = std::fopen((dir_ / "stdin").c_str(), "r");
        ASSERT_NE(in, nullptr);
        dup2(fileno(in), STDIN_FILENO);
        std::fclose(in);
        std::clearerr(stdin);
    }
    // Flushes first, because the file holds only what stdio has already written out.
    std::string out() {
        std::fflush(stdout);
        return slurp(dir_ / "stdout");
    }
    std::string log() {
        std::fflush(st_.log.stream);
        return slurp(dir_ / "log");
    }

    // Held in an optional so TearDown can remove the directory at a chosen point, after the
    // descriptors are restored.
    std::optional<testutil::TempDir> tmp_;
    fs::path dir_;
    RunState st_;
    int saved_stdout_ = -1;
    int saved_stdin_ = -1;
};

const std::string kQuestion = "Would you like to flash the firmware?\n";

// Each case feeds one input and checks the code for the given default letter. For example, a bare
// line end with default "y" gives ANSWER_YES. A trailing blank, as in "Yes ", makes the answer
// unrecognised, which gives ANSWER_NO.
TEST_F(ConsoleTest, AnswersMapToCodes) {
    struct Case {
        std::string input;
        const char* yorn;
        int32_t def;
        int32_t expected;
    } cases[] = {
        {"\n", "y", ANSWER_YES, ANSWER_YES},  {"\n", "n", ANSWER_NO, ANSWER_NO},
        {"y", "n", ANSWER_NO, ANSWER_NO},  // one character at end of input counts as empty
        {"yes\n", "n", 1, ANSWER_YES},     {"Yes \n", "y", 0, ANSWER_NO},
        {"no\n", "y", 0, ANSWER_NO},       {"n\n", "y", 0, ANSWER_NO},
        {"QUIT\n", "y", 0, ANSWER_QUIT},   {"q\n", "y", 0, ANSWER_QUIT},
        {"C\n", "y", 0, ANSWER_C},         {"YES\n", "n", 1, ANSWER_YES},
        {std::string("\0y\n", 3), "y", 0, ANSWER_NO},  // length 0 answer
        {"yes", "n", 1, ANSWER_YES},       // no line end at end of input
    };
    for (const Case& c : cases) {
        feed(c.input);
        EXPECT_EQ(nfwu_yesno(st_, kQuestion, c.def, c.def, c.def, c.yorn), c.expected)
            << "input [" << c.input << "] default " << c.yorn;
    }
}

TEST_F(ConsoleTest, PromptIsShownAndExchangeLogged) {
    feed("y\n");
    EXPECT_EQ(nfwu_yesno(st_, kQuestion, 0, 0, 0, "y"), ANSWER_YES);
    // The prompt appends " y/n/q (default):" to the question, with no line end after it.
    EXPECT_EQ(out(), "Would you like to flash the firmware?\n y/n/q (y):");
    std::regex line(
        R"(^\[INFO\]      \[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\] )"
        R"(Would you like to flash the firmware\?\n y/n/q \(y\): y\n\n\n$)");
    EXPECT_TRUE(std::regex_search(log(), line)) << log();
}

// Empty input counts as a quit: a notice goes to stdout, and nothing is logged.
TEST_F(ConsoleTest, EndOfInputQuits) {
    feed("");
    EXPECT_EQ(nfwu_yesno(st_, kQuestion, 0, 0, 0, "y"), ANSWER_QUIT);
    EXPECT_EQ(out(), "Would you like to flash the firmware?\n y/n/q (y):Unknown input problem!\nQuit...\n");
    EXPECT_EQ(log(), "");
}

// The 5000-character line is read whole and rejected, so the second call sees "q" rather than
// leftover y's.
TEST_F(ConsoleTest, LongLineIsConsumedWhole) {
    std::string junk(5000, 'y');
    feed(junk + "\nq\n");
    EXPECT_EQ(nfwu_yesno(st_, kQuestion, 0, 0, 0, "y"), ANSWER_NO);
    EXPECT_EQ(nfwu_yesno(st_, kQuestion, 0, 0, 0, "y"), ANSWER_QUIT);
    // The logged exchange is held in 500 characters.
    std::string logged = log();
    EXPECT_NE(logged.find("(y): yyyy"), std::string::npos);
    EXPECT_LT(logged.size(), 1200u);
}

// A fresh RunState with either flag gets ANSWER_YES without reading, printing or logging, even
// with "n" waiting on stdin.
TEST_F(ConsoleTest, SilentAndAssumeDefaultAnswerYesWithoutAsking) {
    for (int32_t flag : {FLAG_SILENT, FLAG_ASSUME_DEFAULT}) {
        RunState st;
        st.options.given = flag;
        feed("n\n");
        EXPECT_EQ(nfwu_yesno(st, kQuestion, 1, 1, 1, "n"), ANSWER_YES);
    }
    EXPECT_EQ(out(), "");
    EXPECT_EQ(log(), "");
}

TEST_F(ConsoleTest, PrinterWritesUnchangedUnlessSilenced) {
    // The text must come out literally: "%" sequences are not expanded.
    print_message(st_, "100% done %s %d\n");
    for (int32_t flag : {FLAG_SILENT, FLAG_DISCOVER, FLAG_FROM_REPORT}) {
        RunState st;
        st.options.given = flag;
        print_message(st, "hidden\n");
    }
    EXPECT_EQ(out(), "100% done %s %d\n");
}

// A message ending in a line end gets a blank line after it, and one without gets a single line
// end. While logging is off, events are dropped.
TEST_F(ConsoleTest, EventLineFormatAndSwitch) {
    log_zavorara_event(st_.log, TAG_WARNING, "first\n");
    event_logging_off(st_.log);
    log_zavorara_event(st_.log, TAG_ERROR, "dropped\n");
    event_logging_on(st_.log);
    log_zavorara_event(st_.log, TAG_ERROR, "second");
    std::regex two(
        R"(^\[WARNING\]   \[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9:]{8} [0-9]{4}\] first\n\n)"
        R"(\[ERROR\]     \[[^\]]{24}\] second\n$)");
    EXPECT_TRUE(std::regex_match(log(), two)) << log();
}

TEST(FormatMac, CompactsBySeparatorPosition) {
    EXPECT_EQ(format_mac("00:11:75:4a:bc:de"), "0011754abcde");
    EXPECT_EQ(format_mac("00-11-75-4A-BC-DE"), "0011754ABCDE");
    EXPECT_EQ(format_mac("00:11:7"), "00117");
    EXPECT_EQ(format_mac(""), "");
}

// A capacity of 5 keeps 4 characters.
TEST(FormatBounded, CutsAtCapacity) {
    EXPECT_EQ(format_bounded(5, "%s", "abcdefgh"), "abcd");
    EXPECT_EQ(format_bounded(500, "%s y/n/q (%s):", "Q", "y"), "Q y/n/q (y):");
}

// A cut never splits a UTF-8 sequence: "é" is two bytes, "€" three.
TEST(FormatBounded, Utf8PrefixEndsBetweenSequences) {
    struct Case {
        std::string_view text;
        std::size_t max;
        std::string_view kept;
    };
    const Case cases[] = {
        {"abc", 5, "abc"},          {"abc", 3, "abc"},       {"abcd", 3, "abc"},
        {"a\xc3\xa9", 2, "a"},       {"a\xc3\xa9", 3, "a\xc3\xa9"}, {"\xe2\x82\xac!", 2, ""},
        {"\xe2\x82\xac!", 3, "\xe2\x82\xac"}, {"", 0, ""},             {"a", 0, ""},
    };
    // For example, "€!" with max 2 keeps nothing, because the three-byte "€" does not fit; with
    // max 3 it keeps "€" alone.
    for (const Case& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.kept) << c.text << " " << c.max;
}

}  // namespace
