// The upgrade run on the simulated host: interactive answers, -y, the silent
// runs, the closing messages and exit statuses, and what the EPROM tool was
// asked to write.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_upgrade_common.h"

using namespace upgrade_test;

namespace {

// The whole interactive exchange for one adapter answered "y".
TEST(UpgradeRun, OneAdapterAnsweredYes) {
    simhost::Host host;
    // One adapter at 0000:81:00.0 runs 1.2.3, and the catalog holds 1.2.3 and 1.4.0 for its device
    // id 1234, so 1.4.0 counts as newer and the question offers y as its default.
    make_host(host, {0x1234}, "1.2.3", {entry("1.2.3"), entry("1.4.0")});
    // No command-line words are given, and the single answer y is fed on standard input.
    auto r = host.run({}, std::string("y\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(after_inventory(r.out), newer_line(1) + judged(1, "1.2.3", {"1.2.3", "1.4.0"}) + kQuestion +
                                          flash_transcript(1, "1.4.0") + kReboot);
    EXPECT_EQ(host.flash_calls(), flashes(1, "1.4.0"));
    // The answer is logged after the question with one more newline, so "y\n" becomes "y\n\n".
    // Then come the notice, the selected entry's name and one success event for each of the two
    // images written.
    EXPECT_EQ(log_without_times(host.event_log()), answer_event(kQuestion, "y\n\n") + kNoticeEvent +
                                                       selecting_event("ZAZ azevodu") + kSuccessEvent + kSuccessEvent);
}

// One adapter, one answer: what is shown after the question, what is written
// and the status.
TEST(UpgradeRun, AnswersForOneAdapter) {
    // This catalog is newer than the running 1.2.3; the next one only matches it.
    const std::vector<Entry> newer = {entry("1.2.3"), entry("1.4.0")};
    const std::vector<Entry> current = {entry("1.2.3")};
    const std::string shown_newer = newer_line(1) + judged(1, "1.2.3", {"1.2.3", "1.4.0"}) + kQuestion;
    // With nothing newer there is no newer_line, kLatest follows the version list, and the
    // question's default changes to n.
    const std::string shown_current = judged(1, "1.2.3", {"1.2.3"}) + kLatest + kQuestionNo;
    struct Case {
        const char* what;
        std::vector<Entry> catalog;
        std::optional<std::string> input;
        int status;
        Calls calls;
        std::string tail;  // standard output after the inventory
    };
    // An empty answer takes the default shown in the question. Both q and end of input end with
    // status 3. An entry for another device id gives an empty version list and no write, yet the
    // status is still 0.
    const std::vector<Case> cases = {
        {"n on newer", newer, "n\n", 0, {}, shown_newer},
        {"empty on newer means yes", newer, "\n", 0, flashes(1, "1.4.0"),
         shown_newer + flash_transcript(1, "1.4.0") + kReboot},
        {"empty on current means no", current, "\n", 0, {}, shown_current},
        {"y on current rewrites", current, "y\n", 0, flashes(1, "1.2.3"),
         shown_current + flash_transcript(1, "1.2.3") + kReboot},
        {"q", newer, "q\n", 3, {}, shown_newer + kCancelled},
        {"end of input", newer, std::nullopt, 3, {}, shown_newer + "Unknown input problem!\nQuit...\n" + kCancelled},
        {"y without catalog entry", {entry("9999", "1.4.0")}, "y\n", 0, {},
         judged(1, "1.2.3", {}) + kLatest + kQuestionNo + "Quitting......................as nothing found in repository\n"},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        make_host(host, {0x1234}, "1.2.3", c.catalog);
        // The end-of-input case passes std::nullopt here instead of a string.
        auto r = host.run({}, c.input);
        EXPECT_EQ(r.status, c.status) << c.what << r.err;
        EXPECT_EQ(after_inventory(r.out), c.tail) << c.what;
        EXPECT_EQ(host.flash_calls(), c.calls) << c.what;
        const std::string log = log_without_times(host.event_log());
        if (c.input) {
            // The expected tail tells which question was asked, since only the current and
            // no-entry cases show kQuestionNo. The logged answer is the input plus one newline:
            // "n\n" is looked for as "n\n\n", exactly once.
            const std::string& question = c.tail.find(kQuestionNo) != std::string::npos ? kQuestionNo : kQuestion;
            EXPECT_EQ(count_of(log, answer_event(question, *c.input + "\n")), 1) << c.what << log;
        } else {
            // When no answer was read, neither question text reaches the log.
            EXPECT_EQ(log.find("y/n/q"), std::string::npos) << c.what << log;
        }
        // None of these answers logs a failure, including the one with no matching catalog entry.
        EXPECT_EQ(log.find("Firmware Upgrade failed"), std::string::npos) << c.what << log;
    }
}

// Three adapters with newer firmware, answered in turn.
TEST(UpgradeRun, AnswersOverThreeAdapters) {
    // This is printed when input ends at a question, before kCancelled.
    const std::string eof = "Unknown input problem!\nQuit...\n";
    struct Case {
        const char* what;
        std::optional<std::string> input;
        int status;
        Calls calls;
        int questions;
        std::string end;  // how standard output ends
    };
    // All three adapters have a newer 1.4.0, so questions counts how many were actually shown. The
    // odd-bytes input needs its explicit length 9 because it holds a NUL byte. Its lines are NUL
    // y, then 0xFF 0x01 q, then y, so only adapter 3 gets a yes, and the q inside the second line
    // does not quit.
    const std::vector<Case> cases = {
        {"c flashes the first and asks no more", "c\n", 0, flashes(1, "1.4.0"), 1,
         kQuestion + flash_transcript(1, "1.4.0") + kReboot},
        {"y then q keeps the first flash", "y\nq\n", 3, flashes(1, "1.4.0"), 2, kQuestion + kCancelled},
        {"y then end of input", "y\n", 3, flashes(1, "1.4.0"), 2, kQuestion + eof + kCancelled},
        {"n y n", "n\ny\nn\n", 0, flashes(2, "1.4.0"), 3, kQuestion + kReboot},
        {"all n", "n\nn\nn\n", 0, {}, 3, kQuestion},
        // An over-long line is one unrecognised answer, not many.
        {"long line then y", std::string(600, 'y') + "\ny\nn\n", 0, flashes(2, "1.4.0"), 3, kQuestion + kReboot},
        {"odd bytes then y", std::string("\0y\n\xff\x01q\ny\n", 9), 0, flashes(3, "1.4.0"), 3,
         kQuestion + flash_transcript(3, "1.4.0") + kReboot},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        // Three adapters with device id 1234, all running 1.2.3, sit at 0000:81, 0000:82 and
        // 0000:83.
        make_host(host, {0x1234, 0x1234, 0x1234}, "1.2.3", {entry("1.2.3"), entry("1.4.0")});
        auto r = host.run({}, c.input);
        EXPECT_EQ(r.status, c.status) << c.what << r.err;
        EXPECT_EQ(host.flash_calls(), c.calls) << c.what;
        EXPECT_EQ(count_of(r.out, kQuestion), c.questions) << c.what << r.out;
        EXPECT_TRUE(r.out.ends_with(c.end)) << c.what << r.out;
        // Exactly one closing message (reboot or cancel) appears, unless output ends at the last
        // question. Only the all-n case does that: it neither flashed nor cancelled.
        EXPECT_EQ(count_of(r.out, kCancelled) + count_of(r.out, kReboot), c.end.ends_with(kQuestion) ? 0 : 1) << c.what;
        const std::string log = log_without_times(host.event_log());
        // The notice is logged once for a run that writes anything, and not at all otherwise.
        EXPECT_EQ(count_of(log, kNoticeEvent), c.calls.empty() ? 0 : 1) << c.what << log;
    }
}

// Command lines that reach the interactive upgrade run the same exchange.
TEST(UpgradeRun, OtherInteractiveCommandLines) {
    // Each of -p, -f and x-y is checked for the same exchange as a run with no words; words[0]
    // labels any failure.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-p"}, std::vector<std::string>{"-f"}, std::vector<std::string>{"x-y"}}) {
        simhost::Host host;
        make_host(host, {0x1234}, "1.2.3", {entry("1.2.3"), entry("1.4.0")});
        auto r = host.run(words, std::string("y\n"));
        EXPECT_EQ(r.status, 0) << words[0] << r.err;
        EXPECT_EQ(after_inventory(r.out), newer_line(1) + judged(1, "1.2.3", {"1.2.3", "1.4.0"}) + kQuestion +
                                              flash_transcript(1, "1.4.0") + kReboot)
            << words[0];
        EXPECT_EQ(host.flash_calls(), flashes(1, "1.4.0")) << words[0];
    }
}

// -y: no question is shown or logged; the current adapter is rewritten too;
// the notice is logged once for the run.
TEST(UpgradeRun, AssumeDefault) {
    simhost::Host host;
    // Adapter 1 (device 1111) has only its running 1.2.3 in the catalog, while adapter 2 (2222)
    // also has 1.4.0. Under -y the first is rewritten with 1.2.3 and the second gets 1.4.0.
    make_host(host, {0x1111, 0x2222}, "1.2.3", {entry("1111", "1.2.3"), entry("2222", "1.2.3"), entry("2222", "1.4.0")});
    auto r = host.run({"-y"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(host.flash_calls(), flashes(1, "1.2.3") + flashes(2, "1.4.0"));
    // Each adapter's judging is followed straight by its flash transcript with no question, and
    // one reboot message closes the run.
    EXPECT_EQ(after_inventory(r.out), judged(1, "1.2.3", {"1.2.3"}) + kLatest + flash_transcript(1, "1.2.3") +
                                          newer_line(2) + judged(2, "1.2.3", {"1.2.3", "1.4.0"}) +
                                          flash_transcript(2, "1.4.0") + kReboot);
    // The latest-firmware warning for adapter 1 comes before the single notice. Each adapter then
    // logs its entry name and two successes.
    EXPECT_EQ(log_without_times(host.event_log()), kLatestEvent + kNoticeEvent + selecting_event("ZAZ azevodu") +
                                                       kSuccessEvent + kSuccessEvent + selecting_event("ZAZ azevodu") +
                                                       kSuccessEvent + kSuccessEvent);
}

// Silent runs over two adapters (device ids 1111 and 2222, both running
// 1.2.3): nothing but the banner and the tool lines on the console.
TEST(UpgradeRun, SilentRuns) {
    const Entry current1 = entry("1111", "1.2.3"), current2 = entry("2222", "1.2.3");
    // current1 and current2 match the running 1.2.3; newer1 and newer2 carry 1.4.0 for each device
    // id.
    const Entry newer1 = entry("1111", "1.4.0"), newer2 = entry("2222", "1.4.0");
    struct Case {
        const char* what;
        std::vector<std::string> words;
        std::vector<Entry> catalog;
        int status;
        Calls calls;
        int latest_warnings;
    };
    // Status 1 comes only when every adapter is current and nothing is forced. latest_warnings
    // counts adapters judged current, which is two in the forced cases even though both are
    // written.
    const std::vector<Case> cases = {
        {"every adapter current", {"-s"}, {current1, current2}, 1, {}, 2},
        {"first current, second newer", {"-s"}, {current1, current2, newer2}, 0, flashes(2, "1.4.0"), 1},
        // After the first flash the flag word is no longer -s alone, so the
        // current second adapter goes to the (silent, yes) question.
        {"first flashed, second rewritten", {"-s"}, {current1, newer1, current2}, 0,
         flashes(1, "1.4.0") + flashes(2, "1.2.3"), 1},
        {"forced rewrites every adapter", {"-s", "-f"}, {current1, current2}, 0,
         flashes(1, "1.2.3") + flashes(2, "1.2.3"), 2},
        {"slash forms", {"/s", "/F"}, {current1, current2}, 0, flashes(1, "1.2.3") + flashes(2, "1.2.3"), 2},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        make_host(host, {0x1111, 0x2222}, "1.2.3", c.catalog);
        auto r = host.run(c.words);
        EXPECT_EQ(r.status, c.status) << c.what << r.err;
        EXPECT_EQ(host.flash_calls(), c.calls) << c.what;
        std::string expected_out;
        // For each tool run the silent console shows only the command line and the fake tool's own
        // line, without any Firmware Flashed lines.
        for (const simhost::ToolCall& call : c.calls) {
            // call[4] is the resource0 path, which tells adapter 1 from adapter 2. call[6] is -o
            // or -b, and call[7] without its 9-character ./nic_fw/ prefix is the image name.
            const int n = call[4] == "/sys/bus/pci/devices/" + address_of(1) + "/resource0" ? 1 : 2;
            expected_out += command_line(n, "-w " + call[6], call[7].substr(9)) + tool_wrote(n, call[7].substr(9));
        }
        EXPECT_EQ(after_banner(r.out), expected_out) << c.what;
        const std::string log = log_without_times(host.event_log());
        EXPECT_EQ(count_of(log, kLatestEvent), c.latest_warnings) << c.what << log;
        // One success event is logged per tool run, so a written adapter adds two.
        EXPECT_EQ(count_of(log, kSuccessEvent), static_cast<int>(c.calls.size())) << c.what << log;
        EXPECT_EQ(log.find("y/n/q"), std::string::npos) << c.what << log;
    }
}

// An adapter of another vendor between two Dediv adapters is listed but
// never judged or flashed, and does not count against the silent rule.
TEST(UpgradeRun, OtherVendorAdapterInBetween) {
    struct Case {
        const char* what;
        std::vector<std::string> words;
        std::vector<Entry> catalog;
        std::optional<std::string> input;
        int status;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {"interactive", {}, {entry("1.2.3"), entry("1.4.0")}, "y\ny\n", 0, flashes(1, "1.4.0") + flashes(3, "1.4.0")},
        {"silent, every Dediv adapter current", {"-s"}, {entry("1.2.3")}, std::nullopt, 1, {}},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        // Adapter 1 comes from make_host, then adapter 2 of vendor 1BAD with the same device id
        // 1234, then Dediv adapter 3. A matching device id alone does not get adapter 2 judged.
        make_host(host, {0x1234}, "1.2.3", c.catalog);
        host.add_device({address_of(2), 0x1BAD, 0x1234, 0x1BAD, 0xABCD});
        host.add_device({address_of(3), simhost::kDedivVendor, 0x1234, simhost::kDedivVendor, 0xABCD});
        auto r = host.run(c.words, c.input);
        EXPECT_EQ(r.status, c.status) << c.what << r.err;
        EXPECT_EQ(host.flash_calls(), c.calls) << c.what;
        // judged prints the address followed by " \n" on its Current Firmware Version line, so the
        // absence of that text shows adapter 2 was never judged.
        EXPECT_EQ(r.out.find(address_of(2) + " \n"), std::string::npos) << c.what << r.out;
        if (c.input) {
            // Two answers bring two questions, because adapter 2 uses no input.
            EXPECT_EQ(count_of(r.out, kQuestion), 2) << c.what << r.out;
            EXPECT_TRUE(r.out.ends_with(flash_transcript(3, "1.4.0") + kReboot)) << c.what << r.out;
        }
    }
}

// Failing tool runs: the loop goes on, the run ends with status 2.
TEST(UpgradeRun, FlashFailures) {
    const std::string a1 = address_of(1), a2 = address_of(2);
    struct Case {
        const char* what;
        std::vector<int> statuses;
        std::optional<int> crash;
        Calls calls;
        int successes;
        std::string failure;  // the error event
    };
    // "Firmware Upgrade failed", then the event that names the write and why.
    auto failed = [](const std::string& image, const std::string& reason) {
        // 0000:81:00.0 is adapter 1, the adapter every case makes fail.
        return kFailedEvent + event(kError, "Firmware write of ./nic_fw/" + image + " to 0000:81:00.0 failed: " +
                                                reason + "\n");
    };
    // statuses gives exit statuses for the tool runs in turn. A failure on the first image skips
    // that adapter's second image, leaving only adapter 2's two successes. A failure on the second
    // image leaves three.
    const std::vector<Case> cases = {
        {"first run of the first adapter exits 3", {3}, std::nullopt,
         Calls{flash_call(a1, "-o", "zaz_1_4_0.rom")} + flashes(2, "1.4.0"), 2,
         failed("zaz_1_4_0.rom", "zer1_azevi exited with status 3; the second image was not written")},
        {"second run of the first adapter exits 255", {0, 255}, std::nullopt, flashes(1, "1.4.0") + flashes(2, "1.4.0"),
         3, failed("zaz_1_4_0.bin", "zer1_azevi exited with status 255")},
        {"first run of the first adapter is killed", {}, 0, Calls{flash_call(a1, "-o", "zaz_1_4_0.rom")} + flashes(2, "1.4.0"),
         2, failed("zaz_1_4_0.rom", "zer1_azevi was ended by signal 9 (Killed); the second image was not written")},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        make_host(host, {0x1234, 0x1234}, "1.2.3", {entry("1.4.0")});
        host.set_flash_statuses(c.statuses);
        if (c.crash) host.set_flash_crash(*c.crash);
        // Both adapters have 1.4.0, newer than 1.2.3, and both are answered y, so the loop reaches
        // adapter 2 after adapter 1 fails.
        auto r = host.run({}, std::string("y\ny\n"));
        // Status 2 marks a run with a failed write, whichever of the three ways it failed.
        EXPECT_EQ(r.status, 2) << c.what << r.err;
        EXPECT_EQ(host.flash_calls(), c.calls) << c.what;
        EXPECT_EQ(count_of(r.out, "Firmware Flashed:"), c.successes) << c.what << r.out;
        // The output ends with adapter 2's last success line and kWithErrors in place of the
        // reboot message.
        EXPECT_TRUE(r.out.ends_with(flashed_line(2) + kWithErrors)) << c.what << r.out;
        EXPECT_EQ(count_of(r.out, kReboot), 0) << c.what;
        const std::string log = log_without_times(host.event_log());
        EXPECT_EQ(count_of(log, c.failure), 1) << c.what << log;
        // There are two ERROR events in all: kFailedEvent and the event naming the write and its
        // reason.
        EXPECT_EQ(count_of(log, kError), 2) << c.what << log;
        EXPECT_EQ(count_of(log, kSuccessEvent), c.successes) << c.what << log;
    }
}

// The tool can run the version query but is gone when flashing starts: it is
// not started nor shown as executed, and the flash counts as failed.
TEST(UpgradeRun, ToolGoneBeforeFlashing) {
    simhost::Host host;
    make_host(host, {0x1234}, "1.2.3", {entry("1.4.0")});
    // The real tool is renamed, and a script takes its place. The script runs it with the same
    // arguments, deletes itself and passes on the exit status. So the first call, the version
    // query, works and then removes the tool.
    std::filesystem::rename(host.workdir() / "nic_fw/zer1_azevi", host.workdir() / "nic_fw/real_tool");
    host.write_file("nic_fw/zer1_azevi", "#!/bin/sh\n./nic_fw/real_tool \"$@\"\nrc=$?\nrm -f \"$0\"\nexit $rc\n");
    // The script must be executable for the version query to run it.
    std::filesystem::permissions(host.workdir() / "nic_fw/zer1_azevi", std::filesystem::perms(0755));
    auto r = host.run({}, std::string("y\n"));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(host.version_queries(), 1);
    EXPECT_EQ(host.flash_calls(), Calls{});
    // The version list holds only 1.4.0. kWithErrors follows the question with no Command Executed
    // line, because the tool was never started.
    EXPECT_EQ(after_inventory(r.out), newer_line(1) + judged(1, "1.2.3", {"1.4.0"}) + kQuestion + kWithErrors);
    EXPECT_EQ(log_without_times(host.event_log()),
              answer_event(kQuestion, "y\n\n") + kNoticeEvent + selecting_event("ZAZ azevodu") + kFailedEvent +
                  event(kError, "Firmware write of ./nic_fw/zaz_1_4_0.rom to 0000:81:00.0 failed: zer1_azevi could "
                                "not be started: No such file or directory; the second image was not written\n"));
}

// Runs that end before any adapter is judged.
TEST(UpgradeRun, NothingToJudge) {
    struct Case {
        const char* what;
        // setup changes a host already built by make_host; nullptr means the host is built by
        // hand.
        void (*setup)(simhost::Host&);
        int status;
    };
    const std::vector<Case> cases = {
        {"tool missing", [](simhost::Host& h) { h.remove_tool(); }, 2},
        {"tool not executable", [](simhost::Host& h) { h.make_tool_not_executable(); }, 2},
        {"no Dediv adapter", nullptr, 1},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        if (c.setup) {
            make_host(host, {0x1234}, "1.2.3", {entry("1.4.0")});
            c.setup(host);
        } else {
            // This host gets only a 1BAD adapter and a catalog, with no tool or version output set
            // up.
            host.add_device({address_of(1), 0x1BAD, 0x0001, 0x1BAD, 0x0001});
            host.set_catalog(catalog_of({entry("1.4.0")}));
        }
        auto r = host.run({}, std::string("y\n"));
        EXPECT_EQ(r.status, c.status) << c.what << r.err;
        EXPECT_TRUE(r.out.ends_with(kNotComplete)) << c.what << r.out;
        EXPECT_EQ(r.out.find("y/n/q"), std::string::npos) << c.what;
        EXPECT_EQ(host.flash_calls(), Calls{}) << c.what;
    }
}

// The image written follows the last row of the list sorted by the version
// sort key, whatever made the adapter count as having newer firmware.
TEST(UpgradeRun, ImageChoice) {
    {
        simhost::Host host;
        // The rows show 1.10.0 before 1.9.5. The last row, 1.9.5, equals the running version, and
        // it is still what the empty (default y) answer writes.
        make_host(host, {0x1234}, "1.9.5", {entry("1.10.0"), entry("1.9.5")});
        auto r = host.run({}, std::string("\n"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(after_inventory(r.out), newer_line(1) + judged(1, "1.9.5", {"1.10.0", "1.9.5"}) + kQuestion +
                                              flash_transcript(1, "1.9.5") + kReboot);
        EXPECT_EQ(host.flash_calls(), flashes(1, "1.9.5"));
    }
    {
        // 1.20.0 and 12.0.0 share one sort key: 12.0.0, later in the catalog,
        // ends last, and the entry written is the one printed as that row.
        simhost::Host host;
        make_host(host, {0x1234}, "1.2.3", {entry("1.20.0"), entry("12.0.0")});
        auto r = host.run({}, std::string("y\n"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(after_inventory(r.out), newer_line(1) + judged(1, "1.2.3", {"1.20.0", "12.0.0"}) + kQuestion +
                                              flash_transcript(1, "12.0.0") + kReboot);
        EXPECT_EQ(host.flash_calls(), flashes(1, "12.0.0"));
    }
    {
        // Two entries with the same version: the earlier one is chosen, and
        // both images written are its own.
        simhost::Host host;
        Entry first = entry("1.4.0"), second = entry("1.4.0");
        first.name = "ZAZ first";
        first.file1 = "first.rom";
        first.file2 = "first.bin";
        second.name = "ZAZ second";
        second.file1 = "second.rom";
        second.file2 = "second.bin";
        // Each entry carries its own image names, so the pair written shows which entry was
        // chosen.
        make_host(host, {0x1234}, "1.2.3", {first, second});
        auto r = host.run({}, std::string("y\n"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(host.flash_calls(),
                  (Calls{flash_call(address_of(1), "-o", "first.rom"), flash_call(address_of(1), "-b", "first.bin")}));
        // The chosen entry's name is logged, so ZAZ first appears exactly once.
        EXPECT_EQ(count_of(log_without_times(host.event_log()), selecting_event("ZAZ first")), 1) << host.event_log();
    }
}

// Image names the tool cannot be given: the adapter is not written at all.
TEST(UpgradeRun, UnusableImageNames) {
    // It is 995 characters long, over the 990-character limit named in the expected error.
    const std::string long_name(995, 'x');
    struct Case {
        const char* what;
        Entry entry;
        std::string failure;
        bool tool_called;
    };
    Entry no_second = entry("1.4.0");
    no_second.file2 = "-";
    Entry long_first = entry("1.4.0");
    long_first.file1 = long_name;
    Entry not_available = entry("1.4.0");
    not_available.file1 = "n/a";
    // No case starts the tool. Each logs one error event naming the adapter and the reason.
    const std::vector<Case> cases = {
        {"no fwFile2", no_second, event(kError, "Firmware Upgrade failed\n no second image name for 0000:81:00.0\n"),
         false},
        {"fwFile1 too long", long_first,
         event(kError, "Firmware Upgrade failed\n first image name for 0000:81:00.0 is longer than 990 characters\n"),
         false},
        // Warned about when judged; no such image file, so no tool run.
        {"fwFile1 n/a", not_available,
         event(kError, "Firmware Upgrade failed\n first image ./nic_fw/n/a for 0000:81:00.0 does not exist\n"), false},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        // make_host with a 1.2.3 entry sets up the adapter and tool, and then the catalog is
        // replaced by the case's single 1.4.0 entry.
        make_host(host, {0x1234}, "1.2.3", {entry("1.2.3")});
        host.set_catalog(catalog_of({c.entry}));
        // Both default 1.4.0 images exist, so in the n/a case the missing file is the one named
        // n/a.
        host.write_file("nic_fw/" + image_of("1.4.0", "rom"), "image\n");
        host.write_file("nic_fw/" + image_of("1.4.0", "bin"), "image\n");
        auto r = host.run({}, std::string("y\n"));
        EXPECT_EQ(r.status, 2) << c.what << r.err;
        EXPECT_EQ(host.flash_calls().size(), c.tool_called ? 1u : 0u) << c.what;
        // When the tool is not called, no Command Executed line may appear.
        EXPECT_EQ(r.out.find("Command Executed"), c.tool_called ? r.out.find("Command Executed") : std::string::npos)
            << c.what;
        // These cases end like a failed tool run, with status 2 and kWithErrors.
        EXPECT_TRUE(r.out.ends_with(kWithErrors)) << c.what << r.out;
        const std::string log = log_without_times(host.event_log());
        EXPECT_EQ(count_of(log, c.failure), 1) << c.what << log;
        // The warning about the image filename is logged only when fwFile1 is n/a.
        EXPECT_EQ(count_of(log, "Failed to get firmware image filename from nic_fw/NICFWData.xml\n"),
                  c.entry.file1 == "n/a" ? 1 : 0)
            << c.what << log;
    }
}

}  // namespace
