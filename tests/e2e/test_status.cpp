// qelvex-status through the real executable, on history files and reports
// the tests write: the verdict (exit status and last line) of mixed, failed,
// killed and empty histories; the JSON form against its documented fields;
// the textfile for node_exporter; damaged lines; what it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "simhost.h"
#include "test_util.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Gives the modification time of the file in whole seconds, or -1 when stat fails; the mixed-run
// test expects qelvex_last_discovery_timestamp_seconds to equal the modification time of the
// report passed with --report.
int64_t st_report_time(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

// Reads the kernel's random boot id and drops its trailing newlines, so records stamped with it
// compare as written in the current boot, while records stamped "old-boot" count as written before
// the last reboot.
std::string boot_id() {
    std::string id = testutil::slurp("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
}

// Builds a run-start history record with a fixed start time, mode silent and cwd /srv/fw; that cwd
// is the directory the expected messages name for dediv_ZED.log.
Json run_start(const std::string& id, const std::string& boot) {
    return {{"record", "run-start"}, {"v", 1},         {"run_id", id},          {"start", "2026-12-12T22:00:00+00:00"},
            {"boot_id", boot},       {"mode", "silent"}, {"version", "1.8.1"}, {"cwd", "/srv/fw"}};
}
// Starts from the run-start record, so run_id, boot_id, mode, version and cwd always match it,
// then turns it into the closing "run" record with an end time, the given exit status and a null
// stop_reason.
Json run_end(const std::string& id, const std::string& boot, int status) {
    Json j = run_start(id, boot);
    j["record"] = "run";
    j["end"] = "2026-12-12T22:01:00+00:00";
    j["exit_status"] = status;
    j["stop_reason"] = nullptr;
    return j;
}
// Builds one adapter result of a run, offering and choosing 1.4.0 over a running 1.2.3; the first
// image has a hash of 64 'e' characters and the second a null hash, and tool_status defaults to
// two zero statuses. The fixed reason "the reason" is what the health line quotes for a failed
// adapter.
Json adapter(const std::string& id, const std::string& boot, const std::string& address, const std::string& result,
             std::vector<int> tool_status = {0, 0}) {
    return {{"record", "adapter"},
            {"v", 1},
            {"run_id", id},
            {"time", "2026-12-12T22:00:30+00:00"},
            {"boot_id", boot},
            {"address", address},
            {"product", "ZAZ azevodu"},
            {"running_version", "1.2.3"},
            {"offered_version", "1.4.0"},
            {"chosen_version", "1.4.0"},
            {"images", {{{"name", "zaz_1_4_0.rom"}, {"sha256", std::string(64, 'e')}}, {{"name", "zaz_1_4_0.bin"}, {"sha256", nullptr}}}},
            {"result", result},
            {"tool_status", tool_status},
            {"reason", "the reason"}};
}

// Each test writes its own history under the simulated host's work directory and runs the built
// qelvex-status there.
class StatusTest : public ::testing::Test {
protected:
    fs::path history() const { return host_.workdir() / "history.jsonl"; }
    // Writes the records as JSON Lines, one dump per line, then appends extra as raw text, which
    // lets a test place a damaged line between good ones; no records and no extra gives an empty
    // file, which is the "empty file" verdict case.
    void write_history(const std::vector<Json>& records, const std::string& extra = "") {
        std::string text;
        for (const Json& r : records) text += r.dump() + "\n";
        host_.write_file("history.jsonl", text + extra);
    }
    // Inserts the program name as argv[0] ahead of the options before running the built binary on
    // the simulated host.
    simhost::RunResult status(std::vector<std::string> args) {
        args.insert(args.begin(), "qelvex-status");
        return host_.run_program(QELVEX_STATUS_BIN, args);
    }
    // Takes the last line without its newline. For "a\nb\n", end is 3, the previous newline is at
    // 1, and the result is "b"; with no newline at all, rfind gives npos, the start becomes 0 and
    // the unsigned length wraps to end, so the whole text is returned; empty output gives "".
    static std::string last_line(const std::string& out) {
        const std::size_t end = out.size() && out.back() == '\n' ? out.size() - 1 : out.size();
        return out.substr(out.rfind('\n', end - 1) + 1, end - out.rfind('\n', end - 1) - 1);
    }
    simhost::Host host_;
    // Read once per test, so every record a test stamps with boot_ belongs to the boot the tool
    // sees.
    const std::string boot_ = boot_id();
};

}  // namespace

// A run in this boot that flashed 0000:81:00.0 and failed 0000:82:00.0, read
// with a report that also lists 0000:af:00.0: exit 2, and every form says so.
TEST_F(StatusTest, MixedRunInTextJsonAndMetrics) {
    // 0000:81:00.0 was flashed in this boot, so a reboot is pending for it; 0000:82:00.0 failed
    // with a second tool status of 3, and the run ended with exit status 2.
    write_history({run_start("r1", boot_), adapter("r1", boot_, "0000:81:00.0", "flashed"),
                   adapter("r1", boot_, "0000:82:00.0", "failed", {0, 3}), run_end("r1", boot_, 2)});
    // The shipped example report lists 0000:81:00.0 and 0000:af:00.0, so the status output joins
    // two adapters known from the history with one known only from the report.
    host_.write_file("nicdiscovery.xml",
                     testutil::slurp(fs::path(QELVEX_SOURCE_DIR) / "packaging/examples/nicdiscovery.xml"));
    // The absolute path is passed, and the JSON form is expected to echo it unchanged in its
    // "report" field.
    const std::string report = (host_.workdir() / "nicdiscovery.xml").string();
    // The metrics directory is created first; the metrics file is written inside it.
    fs::create_directory(host_.workdir() / "textfile");
    const fs::path prom = host_.workdir() / "textfile" / "qelvex.prom";

    // One run with --prometheus gives both the text form on standard output and the metrics file.
    const auto text = status({"--history", history().string(), "--report", report, "--prometheus", prom.string()});
    // A failed adapter in the last run decides exit status 2, even though a reboot is also
    // pending.
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(text.err, "");
    EXPECT_NE(text.out.find("Last run:    2026-12-12T22:00:00+00:00 to 2026-12-12T22:01:00+00:00, mode silent, exit status 2\n"
                            "             adapters: 1 flashed, 1 failed\n"),
              std::string::npos)
        << text.out;
    // Rows come in address order; the adapter known only from the report shows "-" as last result,
    // no pending reboot and the running version the report gives.
    EXPECT_NE(text.out.find("ADDRESS       PRODUCT      RUNNING  OFFERED  LAST RESULT  REBOOT PENDING  ACTIVATION\n"
                            "0000:81:00.0  ZAZ azevodu  1.2.3    1.4.0    flashed      yes             pending-reboot\n"
                            "0000:82:00.0  ZAZ azevodu  1.2.3    1.4.0    failed       no              -\n"
                            "0000:af:00.0  ZBZ kovaru   1.2.3    1.3.0    -            no              -\n"),
              std::string::npos)
        << text.out;
    EXPECT_EQ(last_line(text.out),
              "The last run failed on 1 adapter (0000:82:00.0): check dediv_ZED.log in /srv/fw. "
              "A reboot is also pending for 1 adapter.");

    // The metrics file: written whole, readable by node_exporter, nothing else left.
    const std::string metrics = testutil::slurp(prom);
    EXPECT_NE(metrics.find("qelvex_adapter_reboot_pending{address=\"0000:81:00.0\"} 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("qelvex_last_run_adapters{result=\"failed\"} 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("# TYPE qelvex_report_timestamp_seconds gauge\n"), std::string::npos) << metrics;
    // Every per-adapter family has a series for every adapter, 0 where nothing is true.
    for (const char* line :
         {"qelvex_adapter_firmware_info{address=\"0000:af:00.0\",product=\"ZBZ kovaru\",running_version=\"1.2.3\"} 1\n",
          "qelvex_adapter_last_result{address=\"0000:81:00.0\",result=\"flashed\"} 1\n",
          "qelvex_adapter_last_result{address=\"0000:82:00.0\",result=\"flashed\"} 0\n",
          "qelvex_adapter_last_result{address=\"0000:82:00.0\",result=\"failed\"} 1\n",
          "qelvex_adapter_last_result{address=\"0000:af:00.0\",result=\"failed\"} 0\n",
          "qelvex_adapter_reboot_pending{address=\"0000:af:00.0\"} 0\n", "qelvex_last_discovery_exit_status 0\n",
          "qelvex_build_info{version=\"" QELVEX_PROJECT_VERSION "\"} 1\n"})
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    // The discovery time in the metrics is the report file's modification time, in seconds since
    // the epoch.
    EXPECT_NE(metrics.find("qelvex_last_discovery_timestamp_seconds " + std::to_string(st_report_time(report)) + "\n"),
              std::string::npos)
        << metrics;
    // Mode 0644 lets node_exporter read the file, and a directory holding exactly one entry shows
    // that no temporary file was left beside it after the write.
    struct stat st{};
    ASSERT_EQ(::stat(prom.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator(prom.parent_path()), fs::directory_iterator()), 1);

    const auto json_run = status({"--json", "--history", history().string(), "--report", report});
    EXPECT_EQ(json_run.status, 2);
    // The JSON form must give the same exit status and its "message" must equal the last line of
    // the text form, so both forms carry one verdict.
    const Json j = Json::parse(json_run.out);
    EXPECT_EQ(j.at("schema"), 1);
    EXPECT_EQ(j.at("boot_id"), boot_);
    EXPECT_EQ(j.at("history"), history().string());
    EXPECT_EQ(j.at("report"), report);
    EXPECT_EQ(j.at("exit_status"), 2);
    EXPECT_EQ(j.at("reboot_pending"), true);
    EXPECT_EQ(j.at("message"), last_line(text.out));
    const Json& run = j.at("last_run");
    EXPECT_EQ(run.at("run_id"), "r1");
    EXPECT_EQ(run.at("finished"), true);
    EXPECT_EQ(run.at("exit_status"), 2);
    EXPECT_EQ(run.at("mode"), "silent");
    EXPECT_TRUE(run.at("stop_reason").is_null());
    // Every result kind is present with a count, 0 where no adapter had it.
    EXPECT_EQ(run.at("adapters"),
              (Json{{"flashed", 1}, {"failed", 1}, {"skipped", 0}, {"declined", 0}, {"not-probed", 0}, {"stopped", 0}}));
    const Json& list = j.at("adapters");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].at("address"), "0000:81:00.0");
    EXPECT_EQ(list[0].at("last_result"), "flashed");
    EXPECT_EQ(list[0].at("reboot_pending"), true);
    EXPECT_EQ(list[0].at("update_available"), true);
    EXPECT_EQ(list[0].at("images")[0], (Json{{"name", "zaz_1_4_0.rom"}, {"sha256", std::string(64, 'e')}}));
    EXPECT_EQ(list[1].at("tool_status"), (Json{0, 3}));
    EXPECT_EQ(list[1].at("reason"), "the reason");
    EXPECT_EQ(list[2].at("address"), "0000:af:00.0");
    // The running version of 0000:af:00.0 comes from the report, as no history record names that
    // adapter.
    EXPECT_EQ(list[2].at("running_version"), "1.2.3");  // from the report
    EXPECT_EQ(list[2].at("offered_version"), "1.3.0");
    EXPECT_TRUE(list[2].at("last_result").is_null());
    // An adapter the history never mentions has null last result and run id and an empty image
    // list rather than missing fields.
    EXPECT_TRUE(list[2].at("last_run_id").is_null());
    EXPECT_EQ(list[2].at("images"), Json::array());
    // The report's recommended action and catalog key of each adapter it lists.
    EXPECT_EQ(list[0].at("action"), "upgrade");
    EXPECT_EQ(list[0].at("model"), "DED1-1234-DED1-ABCD-abcd");
    // 0000:82:00.0 is not in the report, so action and model have no source and are null.
    EXPECT_TRUE(list[1].at("action").is_null());  // known from the history alone
    EXPECT_TRUE(list[1].at("model").is_null());
    EXPECT_EQ(list[2].at("action"), "upgrade");
    EXPECT_EQ(list[2].at("model"), "DED1-1A2B-DED1-ABCD-abcd");
    // Without a report, nothing is known of either.
    const Json bare = Json::parse(status({"--json", "--history", history().string()}).out);
    for (const Json& a : bare.at("adapters")) {
        EXPECT_TRUE(a.at("action").is_null()) << a;
        EXPECT_TRUE(a.at("model").is_null()) << a;
    }
}

// Exit status and last line of histories that are not mixed.
TEST_F(StatusTest, VerdictOfEachKindOfHistory) {
    struct Case {
        const char* what;
        std::vector<Json> records;
        int status;
        std::string last;
    };
    // Verdicts: 1 for a reboot pending or a flash not yet verified after a reboot, 2 for a run
    // with no closing record, 0 when nothing failed and nothing is pending, and 3 when nothing at
    // all is recorded.
    const Case cases[] = {
        {"flashed in this boot",
         {run_start("r1", boot_), adapter("r1", boot_, "0000:81:00.0", "flashed"), run_end("r1", boot_, 0)},
         1,
         "Reboot required: new firmware on 1 adapter loads at the next boot."},
        {"flashed before the last boot",
         {run_start("r1", "old-boot"), adapter("r1", "old-boot", "0000:81:00.0", "flashed"), run_end("r1", "old-boot", 0)},
         1,
         "Not yet verified: firmware written before the last boot on 1 adapter; run qelvex -d to check that it runs."},
        {"killed in its first adapter",
         {run_start("r1", boot_), adapter("r1", boot_, "0000:81:00.0", "skipped")},
         2,
         "The last run (started 2026-12-12T22:00:00+00:00) did not finish: check dediv_ZED.log in /srv/fw before "
         "flashing again."},
        {"declined", {run_start("r1", boot_), adapter("r1", boot_, "0000:81:00.0", "declined"), run_end("r1", boot_, 0)},
         0, "All well: no failed run, no reboot pending; 1 adapter has an update available."},
        {"empty file", {}, 3, "Nothing known: no flashing run recorded and no discovery report given."},
    };
    // Each case rewrites the same history file, so no case sees records of an earlier one; text
    // and JSON must agree on status and message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_history(c.records);
        const auto r = status({"--history", history().string()});
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(last_line(r.out), c.last);
        const auto j = status({"--json", "--history", history().string()});
        EXPECT_EQ(j.status, c.status);
        EXPECT_EQ(Json::parse(j.out).at("message"), c.last);
    }

    // No history file at all: a host that has never flashed (the default
    // history, /var/lib/qelvex/history.jsonl, is not there).
    const auto none = status({"--json"});
    EXPECT_EQ(none.status, 3);
    const Json j = Json::parse(none.out);
    EXPECT_TRUE(j.at("history").is_null());
    EXPECT_TRUE(j.at("last_run").is_null());
    EXPECT_EQ(j.at("adapters"), Json::array());
}

// The third line is a truncated JSON object; the run-end record that follows it on the fourth line
// still closes run r1, so the verdict stays a pending reboot with status 1.
TEST_F(StatusTest, DamagedLinesAreSkippedWithAWarning) {
    write_history({run_start("r1", boot_), adapter("r1", boot_, "0000:81:00.0", "flashed")},
                  "{\"record\":\"adapter\",\"run_id\":\n" + run_end("r1", boot_, 0).dump() + "\n");
    const auto r = status({"--history", history().string()});
    EXPECT_EQ(r.status, 1);
    // The warning names the file and the 1-based line number of the skipped record, here 3.
    EXPECT_EQ(r.err, "qelvex-status: warning: " + history().string() + ":3: damaged history record skipped (not JSON)\n");
    EXPECT_EQ(last_line(r.out), "Reboot required: new firmware on 1 adapter loads at the next boot.");
    const auto j = status({"--json", "--history", history().string()});
    // The JSON form counts the skipped lines instead of warning.
    EXPECT_EQ(Json::parse(j.out).at("damaged_records"), 1);
}

// Every refusal exits 4 and its standard error starts with the expected text; the starts-with
// check is rfind at position 0 returning 0.
TEST_F(StatusTest, RefusesWhatItCannotUse) {
    write_history({run_start("r1", boot_), run_end("r1", boot_, 0)});
    // An XML document whose elements are never closed, so it cannot be parsed as a report.
    host_.write_file("broken.xml", "<zq_rom_discovery>\n<devices>\n");
    const std::string h = history().string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err_start;
        bool output;
    };
    // Only the missing metrics directory produces standard output, the text verdict, before the
    // metrics write fails; every other refusal happens before anything is printed.
    const Case cases[] = {
        {"both forms", {"--json", "--prometheus", "x.prom", "--history", h}, "qelvex-status: --json and --prometheus", false},
        {"unknown option", {"--yaml"}, "qelvex-status: unexpected argument --yaml", false},
        {"missing value", {"--history"}, "qelvex-status: --history needs one FILE", false},
        {"report not XML", {"--history", h, "--report", (host_.workdir() / "broken.xml").string()}, "qelvex-status: the report ", false},
        {"report missing", {"--history", h, "--report", (host_.workdir() / "none.xml").string()}, "qelvex-status: the report ", false},
        {"history a directory", {"--history", host_.workdir().string()}, "qelvex-status: cannot tell: the history file ", false},
        {"history missing", {"--history", h + ".gone"}, "qelvex-status: cannot read " + h + ".gone: No such file", false},
        {"metrics directory missing", {"--history", h, "--prometheus", (host_.workdir() / "no/dir/q.prom").string()},
         "qelvex-status: cannot create a temporary file", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = status(c.args);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
        EXPECT_EQ(!r.out.empty(), c.output) << r.out;
    }
}

// A history named with --history is there while only its older generation
// is (the moment of a rotation): no usage error.
TEST_F(StatusTest, NamedHistoryInTheMiddleOfARotation) {
    // Only the older generation ".1" exists while the named file does not; it is read instead of
    // raising a usage error, giving status 0 and nothing on standard error.
    std::ofstream(history().string() + ".1") << run_start("r1", boot_).dump() + "\n" + run_end("r1", boot_, 0).dump() + "\n";
    const auto r = status({"--history", history().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// Without --history it reads /var/lib/qelvex/history.jsonl and its older
// generation, in that order.
TEST_F(StatusTest, ReadsTheHostsHistoryByDefault) {
    // The run is split across the generations: start and adapter in the older one, the closing
    // record in the current one; only reading both gives a finished run with a pending reboot,
    // which is status 1.
    std::string older = run_start("r1", boot_).dump() + "\n" + adapter("r1", boot_, "0000:81:00.0", "flashed").dump() + "\n";
    std::string newer = run_end("r1", boot_, 0).dump() + "\n";
    std::ofstream(host_.state_dir() / "history.jsonl.1") << older;
    std::ofstream(host_.state_dir() / "history.jsonl") << newer;
    const auto r = status({"--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    const Json j = Json::parse(r.out);
    // The JSON form names the default history path, not the file as the simulated host stores it.
    EXPECT_EQ(j.at("history"), "/var/lib/qelvex/history.jsonl");
    EXPECT_EQ(j.at("last_run").at("finished"), true);
    EXPECT_EQ(j.at("adapters")[0].at("reboot_pending"), true);
}

namespace {

// Discovery records here are stamped "old-boot"; report and reason become JSON null when absent.
Json discovery(const std::string& time, int status, const std::optional<std::string>& reason,
               const std::optional<std::string>& report = std::nullopt) {
    return {{"record", "discovery"}, {"v", 1},  {"time", time},
            {"boot_id", "old-boot"}, {"version", "1.8.1"}, {"cwd", "/var/lib/qelvex"},
            {"exit_status", status}, {"report", report ? Json(*report) : Json(nullptr)},
            {"reason", reason ? Json(*reason) : Json(nullptr)}};
}

}  // namespace

// The newest discovery decides: a failed one is a failure in every form (it
// names its reason), one that found no Dediv adapter is a host without
// adapters, all well, whose metrics say so; a later discovery that wrote its
// report clears an earlier failure.
TEST_F(StatusTest, NewestDiscoveryFailedOrFoundNoAdapter) {
    // The newest discovery's reason is quoted word for word in the failure line.
    const std::string refused = "bundle refused (bundle-expired): the bundle expired on 2026-12-01T00:00:00Z";
    const std::string failed_line = "The last discovery (2026-12-13T02:00:00+00:00) failed with exit status 2: " +
                                    refused + "; see dediv_ZED.log in /var/lib/qelvex.";
    const Json flashed_run[] = {run_start("r1", "old-boot"), adapter("r1", "old-boot", "0000:81:00.0", "flashed"),
                                run_end("r1", "old-boot", 0)};
    struct Case {
        const char* what;
        std::vector<Json> records;
        int status;
        std::string last;
        std::vector<std::string> metrics;  // lines the textfile holds
    };
    // A discovery with exit status 2 whose reason is "no Dediv adapter found" is not a failure:
    // the verdict is 0 and qelvex_last_discovery_failed is 0, while the exit status metric still
    // says 2.
    const Case cases[] = {
        {"failed discovery alone",
         {discovery("2026-12-13T02:00:00+00:00", 2, refused)},
         2,
         failed_line,
         {"qelvex_last_discovery_exit_status 2\n", "qelvex_last_discovery_failed 1\n", "qelvex_adapters 0\n"}},
        {"failed discovery after a flash not yet verified",
         {flashed_run[0], flashed_run[1], flashed_run[2], discovery("2026-12-13T02:00:00+00:00", 2, refused)},
         2,
         failed_line,
         {"qelvex_last_discovery_failed 1\n", "qelvex_adapters 1\n",
          "qelvex_adapter_written_info{address=\"0000:81:00.0\",written_version=\"1.4.0\"} 1\n"}},
        {"no adapter found",
         {discovery("2026-12-13T02:00:00+00:00", 2, "no Dediv adapter found")},
         0,
         "No adapter: the last discovery (2026-12-13T02:00:00+00:00) found no Dediv adapter.",
         {"qelvex_adapters 0\n", "qelvex_last_discovery_exit_status 2\n", "qelvex_last_discovery_failed 0\n",
          "qelvex_last_discovery_timestamp_seconds 1797127200\n"}},
        {"failure, then a discovery that found no adapter",
         {discovery("2026-12-12T02:00:00+00:00", 2, refused),
          discovery("2026-12-13T02:00:00+00:00", 2, "no Dediv adapter found")},
         0,
         "No adapter: the last discovery (2026-12-13T02:00:00+00:00) found no Dediv adapter.",
         {"qelvex_last_discovery_failed 0\n"}},
    };
    // The same metrics file is rewritten by each case; a line left from an earlier case could make
    // a later check pass, which is why each case checks lines that differ.
    fs::create_directory(host_.workdir() / "textfile");
    const fs::path prom = host_.workdir() / "textfile" / "qelvex.prom";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_history(c.records);
        const auto r = status({"--history", history().string(), "--prometheus", prom.string()});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(last_line(r.out), c.last);
        const std::string metrics = testutil::slurp(prom);
        for (const std::string& line : c.metrics) EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
        const auto j = Json::parse(status({"--json", "--history", history().string()}).out);
        EXPECT_EQ(j.at("exit_status"), c.status);
        // In these cases discovery_failed is true exactly when the verdict is 2.
        EXPECT_EQ(j.at("discovery_failed"), c.status == 2);
        if (c.status == 2) {
            EXPECT_NE(r.out.find("Discovery:   2026-12-13T02:00:00+00:00, failed: exit status 2, " + refused + "\n"),
                      std::string::npos)
                << r.out;
            // The failure line is also the last of the JSON notes.
            EXPECT_EQ(j.at("notes").back(), failed_line);
        }
    }

    // A discovery that wrote its report after the failure: all well again,
    // and the report read is that one.
    host_.write_file("nicdiscovery.xml",
                     testutil::slurp(fs::path(QELVEX_SOURCE_DIR) / "packaging/examples/nicdiscovery.xml"));
    const std::string report = (host_.workdir() / "nicdiscovery.xml").string();
    write_history({discovery("2026-12-12T02:00:00+00:00", 2, refused),
                   discovery("2026-12-13T02:00:00+00:00", 0, std::nullopt, report)});
    const auto r = status({"--history", history().string(), "--prometheus", prom.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // With the newest discovery successful, the text form prints no Discovery line at all.
    EXPECT_EQ(r.out.find("Discovery:"), std::string::npos) << r.out;
    EXPECT_NE(testutil::slurp(prom).find("qelvex_last_discovery_failed 0\n"), std::string::npos);
    EXPECT_NE(testutil::slurp(prom).find("qelvex_adapters 2\n"), std::string::npos);

    // A newer discovery that found no adapter: the older report is not read.
    write_history({discovery("2026-12-12T02:00:00+00:00", 0, std::nullopt, report),
                   discovery("2026-12-13T02:00:00+00:00", 2, "no Dediv adapter found")});
    const auto gone = Json::parse(status({"--json", "--history", history().string()}).out);
    EXPECT_TRUE(gone.at("report").is_null());
    EXPECT_EQ(gone.at("adapters"), Json::array());
    EXPECT_EQ(gone.at("no_adapter"), true);
}

// The real discovery of a host without adapters, then qelvex-status as the
// discovery unit runs it (no --report): exit 0 and metrics that say so.
TEST_F(StatusTest, HostWithoutAdaptersWritesMetrics) {
    // A real discovery on a host with no devices ends with status 2 and records itself in the
    // default history, which qelvex-status then reads without --history.
    const auto d = host_.run({"-d", "nicdiscovery.xml"});
    ASSERT_EQ(d.status, 2) << d.out << d.err;
    fs::create_directory(host_.workdir() / "textfile");
    const fs::path prom = host_.workdir() / "textfile" / "qelvex.prom";
    const auto r = status({"--prometheus", prom.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Only the start of the message is fixed, since the discovery time is that of the real run.
    EXPECT_EQ(last_line(r.out).rfind("No adapter: the last discovery (", 0), 0u) << r.out;
    const std::string metrics = testutil::slurp(prom);
    for (const char* line : {"qelvex_adapters 0\n", "qelvex_last_discovery_failed 0\n",
                             "qelvex_last_discovery_timestamp_seconds "})
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
}

// The metrics file's directory is reached through no symbolic link: a link
// anywhere in its path (the last directory or one above it) is refused and
// nothing is written where it leads.
TEST_F(StatusTest, MetricsDirectoryThroughALinkIsRefused) {
    // Two layouts: the last directory of the path is a link, or a directory above it is; both lead
    // into elsewhere/node-exporter.
    write_history({run_start("r1", boot_), run_end("r1", boot_, 0)});
    const fs::path real = host_.workdir() / "elsewhere";
    fs::create_directories(real / "node-exporter");
    fs::create_directory(host_.workdir() / "prometheus");
    fs::create_directory_symlink(real / "node-exporter", host_.workdir() / "prometheus" / "node-exporter");
    fs::create_directory_symlink(real, host_.workdir() / "linked");
    for (const fs::path& target : {host_.workdir() / "prometheus/node-exporter/qelvex.prom",
                                   host_.workdir() / "linked/node-exporter/qelvex.prom"}) {
        SCOPED_TRACE(target.string());
        const auto r = status({"--history", history().string(), "--prometheus", target.string()});
        EXPECT_EQ(r.status, 4);
        // The message names the full directory that holds the file, not the component that is the
        // link.
        EXPECT_EQ(r.err, "qelvex-status: cannot write " + target.string() +
                             ": a symbolic link is on the way to its directory " + target.parent_path().string() +
                             ", and none is followed\n");
        // Checked after each attempt: nothing, not even a temporary file, reached the directory
        // the links lead to.
        EXPECT_TRUE(fs::is_empty(real / "node-exporter"));
    }
    // The same directory by its own path, and a relative one, are written.
    const fs::path direct = real / "node-exporter" / "qelvex.prom";
    EXPECT_EQ(status({"--history", history().string(), "--prometheus", direct.string()}).status, 0);
    EXPECT_TRUE(fs::is_regular_file(direct));
}

// The same as an attacker would try it: while qelvex-status runs, the
// directory above the metrics directory is swapped, again and again, with a
// link to another directory holding a metrics directory of its own. Every
// run writes where the path led without links when it opened the
// directory, or is refused; nothing ever lands where a link leads.
TEST_F(StatusTest, MetricsDirectorySwappedForALinkDuringTheRun) {
    // A swapper thread keeps exchanging the prometheus directory with a link to elsewhere, so at
    // any moment either name may be the link.
    write_history({run_start("r1", boot_), run_end("r1", boot_, 0)});
    const fs::path elsewhere = host_.workdir() / "elsewhere";
    fs::create_directories(elsewhere / "node-exporter");
    fs::create_directories(host_.workdir() / "prometheus" / "node-exporter");
    const fs::path link = host_.workdir() / "link";
    fs::create_directory_symlink(elsewhere, link);
    const fs::path parent = host_.workdir() / "prometheus";
    const fs::path target = parent / "node-exporter" / "qelvex.prom";

    std::atomic<bool> stop{false};
    // renameat2 with RENAME_EXCHANGE swaps both names in one step, so neither name is ever
    // missing; its result is not checked because each attempt only needs to race the runs.
    std::thread swapper([&] {
        while (!stop) ::renameat2(AT_FDCWD, parent.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    });
    int written = 0, refused = 0;
    for (int i = 0; i < 40; ++i) {
        const auto r = status({"--history", history().string(), "--prometheus", target.string()});
        if (r.status == 0) ++written;
        if (r.status == 4) ++refused;
        // Each of the 40 runs either writes (0) or refuses (4); any other status means the race
        // broke the run in another way.
        EXPECT_TRUE(r.status == 0 || r.status == 4) << r.status << r.err;
    }
    stop = true;
    swapper.join();
    // The target directory behind the link stays empty after all runs, whichever way each run
    // went.
    EXPECT_TRUE(fs::is_empty(elsewhere / "node-exporter"));
    // At least one run must end in one of the two accepted ways, so the loop did not pass without
    // running anything.
    EXPECT_GT(written + refused, 0);
}

// The node health check: silent and 0 when the adapters are fit to run jobs
// (a reboot pending or an unverified activation included), otherwise one line
// that names the adapter and the cause, and 2.
TEST_F(StatusTest, HealthCheckNamesTheAdapterAndTheCause) {
    // Builds an activation record for one adapter, stating the version it was expected to run and
    // the version it runs, with the given result.
    auto activation = [](const std::string& run, const std::string& address, const std::string& runs,
                         const std::string& result) {
        return Json{{"record", "activation"}, {"v", 1}, {"address", address}, {"expected_version", "1.4.0"},
                    {"running_version", runs}, {"result", result}, {"boot_id", "this-boot"},
                    {"time", "2026-12-13T08:00:00+00:00"}, {"run_id", run}};
    };
    // Shadows the file's discovery helper for this test: the record is stamped with the given boot
    // and gets a reason only when its status is non-zero.
    auto discovery = [](const std::string& boot, int status) {
        Json d = {{"record", "discovery"}, {"v", 1}, {"time", "2026-12-13T09:00:00+00:00"}, {"boot_id", boot},
                  {"version", "1.8.1"}, {"cwd", "/var/lib/qelvex"}, {"exit_status", status}, {"report", nullptr},
                  {"reason", nullptr}};
        if (status != 0) d["reason"] = "the adapters could not be probed";
        return d;
    };
    const std::string old = "old-boot";
    const Json flashed_old = adapter("r1", old, "0000:81:00.0", "flashed");
    struct Case {
        const char* what;
        std::vector<Json> records;
        int status;
        std::string line;
    };
    // Fit to run jobs, and so silent with 0: no history, a pending reboot, a flash not verified
    // after the reboot, a confirmed activation, and a failed discovery followed by a good one.
    const Case cases[] = {
        {"never flashed", {}, 0, ""},
        {"reboot pending",
         {run_start("r1", boot_), adapter("r1", boot_, "0000:81:00.0", "flashed"), run_end("r1", boot_, 0)}, 0, ""},
        {"not yet verified after the reboot", {run_start("r1", old), flashed_old, run_end("r1", old, 0)}, 0, ""},
        {"activated",
         {run_start("r1", old), flashed_old, run_end("r1", old, 0), activation("r1", "0000:81:00.0", "1.4.0", "activated")},
         0, ""},
        {"activation failed",
         {run_start("r1", old), flashed_old, adapter("r1", old, "0000:82:00.0", "flashed"), run_end("r1", old, 0),
          activation("r1", "0000:81:00.0", "1.2.3", "activation-failed"),
          activation("r1", "0000:82:00.0", "1.2.3", "activation-failed")},
         2, "0000:81:00.0: wrote 1.4.0, runs 1.2.3 (and 1 more adapter)"},
        {"last run failed",
         {run_start("r1", boot_), adapter("r1", boot_, "0000:81:00.0", "failed", {3}), run_end("r1", boot_, 2)}, 2,
         "0000:81:00.0: the last run failed: the reason"},
        {"last run did not finish",
         {run_start("r1", boot_), adapter("r1", boot_, "0000:81:00.0", "flashed")}, 2,
         "the last run (started 2026-12-12T22:00:00+00:00) did not finish: check dediv_ZED.log in /srv/fw"},
        {"failed discovery", {discovery(boot_, 2)}, 2,
         "the last discovery (2026-12-13T09:00:00+00:00) failed with exit status 2: the adapters could not be probed"},
        {"failed discovery, then a good one", {discovery(boot_, 2), discovery(boot_, 0)}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_history(c.records);
        const auto r = status({"--health", "--history", history().string()});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out, c.line.empty() ? "" : c.line + "\n");
        EXPECT_EQ(r.err, "");
    }

    // A reason of any length and with control characters stays one bounded line.
    Json failed = adapter("r1", boot_, "0000:81:00.0", "failed", {3});
    failed["reason"] = "line one\nline two " + std::string(400, 'x');
    write_history({run_start("r1", boot_), failed, run_end("r1", boot_, 2)});
    const auto r = status({"--health", "--history", history().string()});
    EXPECT_EQ(r.status, 2);
    ASSERT_FALSE(r.out.empty());
    // The single newline must be the last byte, so the reason's newline is replaced (by '?', per
    // the expected start), and the whole output is at most 201 bytes including that newline.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_LE(r.out.size(), 201u);
    EXPECT_EQ(r.out.rfind("0000:81:00.0: the last run failed: line one?line two xx", 0), 0u) << r.out;

    // --health and --json together are refused as a usage error.
    EXPECT_EQ(status({"--health", "--json"}).status, 4);
}

// The live bundle: a discovery judges a signed bundle and records no
// acceptance, so its history record carries the bundle's serial and expiry;
// qelvex-status shows the newer of that and the record of accepted bundles.
TEST_F(StatusTest, LiveBundleIsTheNewerOfTheJudgedAndTheAccepted) {
    // A discovery record in this boot that judged a bundle with serial 8 expiring 2027-03-01, and
    // wrote no report.
    Json d = {{"record", "discovery"}, {"v", 1},          {"time", "2026-12-13T09:00:00+00:00"},
              {"boot_id", boot_},      {"version", "1.8.1"}, {"cwd", "/var/lib/qelvex"},
              {"exit_status", 0},      {"report", nullptr}, {"reason", nullptr}};
    d["bundle"] = {{"key_id", "4C50828CD22F905F"}, {"serial", 8}, {"expires", "2027-03-01T00:00:00Z"}};
    write_history({d});
    const fs::path prom = host_.workdir() / "qelvex.prom";
    struct Case {
        const char* what;
        std::string accepted;  // the record's last acceptance; empty: no record
        int serial;
        Json judged, accepted_field;
    };
    // The newer of the two wins: with no acceptance record, or one older than the discovery,
    // serial 8 is shown as judged; an acceptance after the discovery shows serial 7 with its
    // acceptance time and no judged time.
    const Case cases[] = {
        {"no record", "", 8, "2026-12-13T09:00:00+00:00", nullptr},
        {"accepted before the discovery", "2026-12-12T00:00:00Z", 8, "2026-12-13T09:00:00+00:00", nullptr},
        {"accepted after the discovery", "2026-12-13T10:00:00Z", 7, nullptr, "2026-12-13T10:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(host_.state_dir());
        // Removed before each case, so a case without an acceptance record really has none.
        fs::remove(host_.state_dir() / "accepted-bundles.json");
        if (!c.accepted.empty()) {
            const Json rec = {{"v", 1},
                              {"keys", {{"4C50828CD22F905F", {{"serial", 7}, {"sha256sums", std::string(64, 'a')},
                                                              {"expires", "2027-02-01T00:00:00Z"}}}}},
                              {"last", {{"key", "4C50828CD22F905F"}, {"serial", 7},
                                        {"expires", "2027-02-01T00:00:00Z"}, {"accepted", c.accepted}}}};
            std::ofstream(host_.state_dir() / "accepted-bundles.json") << rec.dump();
        }
        const auto r = status({"--json", "--history", history().string()});
        ASSERT_FALSE(r.out.empty()) << r.status << r.err;
        const Json j = Json::parse(r.out);
        // The metrics run is made only to refresh the file checked below; its own status is not
        // checked.
        status({"--history", history().string(), "--prometheus", prom.string()});
        EXPECT_EQ(j.at("bundle").at("serial"), c.serial) << r.out << r.err;
        EXPECT_EQ(j.at("bundle").at("judged"), c.judged);
        EXPECT_EQ(j.at("bundle").at("accepted"), c.accepted_field);
        EXPECT_NE(testutil::slurp(prom).find("qelvex_bundle_serial{key_id=\"4C50828CD22F905F\"} " +
                                             std::to_string(c.serial) + "\n"),
                  std::string::npos);
    }
    // The acceptance record of the last case is still in place, so the text form shows serial 7 as
    // accepted.
    const auto text = status({"--history", history().string()});
    EXPECT_NE(text.out.find("Bundle:      key 4C50828CD22F905F, serial 7, expires 2027-02-01T00:00:00Z (accepted "
                            "2026-12-13T10:00:00Z)\n"),
              std::string::npos)
        << text.out;
    // Without the acceptance record the text form falls back to the bundle the discovery judged.
    fs::remove(host_.state_dir() / "accepted-bundles.json");
    EXPECT_NE(status({"--history", history().string()})
                  .out.find("serial 8, expires 2027-03-01T00:00:00Z (judged by the discovery of 2026-12-13T09:00:00+00:00)"),
              std::string::npos);
}
