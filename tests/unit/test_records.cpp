// The run history (appender, rotation, refusals, reader of damaged files),
// the reboot-required marker, and how qelvex-status judges a history.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/history.h"
#include "records/reboot_required.h"
#include "status/status_view.h"
#include "test_util.h"

namespace fs = std::filesystem;
using testutil::slurp;
using testutil::TempDir;

namespace {

// Builds a run start record with fixed times and paths. The boot id defaults to "boot-1", the same
// id passed to build_status below as the current boot, so a run made without a boot argument
// counts as one from this boot, and "boot-0" marks an earlier one.
RunRecord run(const std::string& id, const std::string& boot = "boot-1") {
    RunRecord r;
    r.run_id = id;
    r.start = "2026-12-12T22:00:00+00:00";
    r.boot_id = boot;
    r.mode = "silent";
    r.version = "1.8.1";
    r.cwd = "/srv/fw";
    return r;
}

// Takes the record by value and adds only the end time, one minute after the start, and the exit
// status. The run_id and boot stay as given, so a start and its end pair up by id.
RunRecord ended(RunRecord r, int status) {
    r.end = "2026-12-12T22:01:00+00:00";
    r.exit_status = status;
    return r;
}

// An adapter record with every common field filled, so a round trip that drops a field shows up.
// Its two images cover both hash forms: a 64-character hash and an absent one. Its tool status
// {0,0} is what the reader test edits.
AdapterRecord adapter(const std::string& run_id, const std::string& address, AdapterResult result,
                      const std::string& boot = "boot-1") {
    AdapterRecord a;
    a.run_id = run_id;
    a.time = "2026-12-12T22:00:30+00:00";
    a.boot_id = boot;
    a.address = address;
    a.product = "ZAZ azevodu";
    a.running_version = "1.2.3";
    a.offered_version = "1.4.0";
    a.chosen_version = "1.4.0";
    a.images = {{"a.rom", std::string(64, 'a')}, {"a.bin", std::nullopt}};
    a.result = result;
    a.tool_status = {0, 0};
    a.reason = "because";
    return a;
}

// Differs from adapter(..., Failed) only in a tool status of {0,3}, a write whose tool reported a
// nonzero second value.
AdapterRecord failed_write(const std::string& run_id, const std::string& address) {
    AdapterRecord a = adapter(run_id, address, AdapterResult::Failed);
    a.tool_status = {0, 3};
    return a;
}

// The running version equals the expected "1.4.0" only for Activated; any other result keeps
// "1.2.3", the version adapter() reports as running before the flash. The time is the morning
// after the runs, in boot "boot-1".
ActivationRecord activation(const std::string& run_id, const std::string& address, ActivationResult result) {
    ActivationRecord r;
    r.address = address;
    r.expected_version = "1.4.0";
    r.running_version = result == ActivationResult::Activated ? "1.4.0" : "1.2.3";
    r.result = result;
    r.boot_id = "boot-1";
    r.time = "2026-12-13T08:00:00+00:00";
    r.run_id = run_id;
    return r;
}

// Binary mode with truncation puts the bytes into the file exactly as given, NULs and invalid
// UTF-8 included, so the tests can plant damaged lines the appender would never write.
void write(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

// The "state" directory does not exist yet: open() must create it. The mode checks below show that
// the directory gets 0700 and the file 0600.
TEST(History, AppendsWholeRecordsThatReadBackTheSame) {
    TempDir tmp("records");
    const fs::path dir = tmp.path() / "state";
    const fs::path file = dir / "history.jsonl";
    HistoryAppender log(file);
    ASSERT_EQ(log.open(), "");
    AdapterRecord a = adapter("r1", "0000:81:00.0", AdapterResult::Failed);
    a.tool_status = {0, 3};
    // 0xff is never valid UTF-8. The line must still be written, and it comes back with U+FFFD in
    // its place.
    a.product = std::string("bad \xff byte");
    EXPECT_EQ(log.append(run_start_line(run("r1"))), "");
    EXPECT_EQ(log.append(adapter_line(a)), "");
    RunRecord end = ended(run("r1"), 2);
    // The adapters array is a count per AdapterResult, indexed by the enum's value.
    end.adapters[static_cast<std::size_t>(AdapterResult::Failed)] = 1;
    EXPECT_EQ(log.append(run_end_line(end)), "");
    EXPECT_EQ(log.sync(), "");

    // Masking with 07777 keeps the permission bits along with setuid, setgid and sticky, so any
    // extra bit fails the compare.
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const History h = read_history(file);
    EXPECT_TRUE(h.exists);
    EXPECT_TRUE(h.damaged.empty());
    ASSERT_EQ(h.entries.size(), 3u);
    EXPECT_EQ(h.entries[0].kind, HistoryEntry::Kind::RunStart);
    EXPECT_EQ(h.entries[1].kind, HistoryEntry::Kind::Adapter);
    const AdapterRecord& back = h.entries[1].adapter();
    EXPECT_EQ(back.address, "0000:81:00.0");
    EXPECT_EQ(back.result, AdapterResult::Failed);
    EXPECT_EQ(back.tool_status, (std::vector<int>{0, 3}));
    // "\xef\xbf\xbd" is U+FFFD in UTF-8: the bad byte was replaced, and the line stayed valid
    // JSON.
    EXPECT_EQ(back.product, "bad \xef\xbf\xbd byte");  // replaced, still one valid line
    ASSERT_EQ(back.images.size(), 2u);
    EXPECT_EQ(back.images[0].sha256, std::string(64, 'a'));
    EXPECT_EQ(back.images[1].sha256, std::nullopt);
    EXPECT_EQ(h.entries[2].kind, HistoryEntry::Kind::RunEnd);
    EXPECT_EQ(h.entries[2].run().exit_status, 2);
    EXPECT_EQ(h.entries[2].run().adapters[static_cast<std::size_t>(AdapterResult::Failed)], 1);
}

// Every record kind, with every field set, comes back whole from its line:
// a field written but not read (or read under another name) fails here.
TEST(History, EveryRecordKindRoundTripsWhole) {
    RunRecord start = run("r1");
    RunRecord end = ended(run("r1"), 2);
    end.stop_reason = "stopped by SIGTERM";
    // Distinct counts, 1, 2, 3 and so on, so a counter read back under the wrong result index
    // fails the compare.
    for (std::size_t i = 0; i < end.adapters.size(); ++i) end.adapters[i] = static_cast<int>(i) + 1;
    AdapterRecord a = adapter("r1", "0000:81:00.0", AdapterResult::Failed);
    a.vendor = "DED1";
    a.device = "1234";
    a.subsystem_vendor = "DED1";
    a.subsystem_device = "ABCD";
    a.device_type = "abcd";
    // 9223372036854775807 is the largest signed 64-bit value, so the widest number must survive
    // JSON unchanged.
    DiscoveryRecord d{"2026-12-13T08:00:00+00:00", "boot-2", "1.8.1", "/var/lib/qelvex", 0, "/var/lib/qelvex/r.xml",
                      std::nullopt, JudgedBundle{"4C50828CD22F905F", 9223372036854775807u, "2027-03-13T00:00:00Z"}};
    // The failed discovery fills the optional slots the other way round: no path and no bundle,
    // but a message. Both shapes must round-trip.
    DiscoveryRecord failed_d{"2026-12-13T08:00:00+00:00", "boot-2", "1.8.1", "/", 2, std::nullopt, "no Dediv adapter found",
                             std::nullopt};
    const ActivationRecord act = activation("r1", "0000:81:00.0", ActivationResult::Failed);

    TempDir tmp("records");
    const fs::path file = tmp.path() / "history.jsonl";
    write(file, run_start_line(start) + "\n" + adapter_line(a) + "\n" + run_end_line(end) + "\n" + discovery_line(d) +
                    "\n" + discovery_line(failed_d) + "\n" + activation_line(act) + "\n");
    const History h = read_history(file);
    ASSERT_EQ(h.entries.size(), 6u);
    EXPECT_EQ(h.damaged_count, 0u);
    EXPECT_EQ(h.entries[0].kind, HistoryEntry::Kind::RunStart);
    // Comparing the whole start record shows that no end field comes back set on a start line.
    EXPECT_EQ(h.entries[0].run(), start);  // the start record carries no end fields
    EXPECT_EQ(h.entries[1].adapter(), a);
    EXPECT_EQ(h.entries[2].kind, HistoryEntry::Kind::RunEnd);
    EXPECT_EQ(h.entries[2].run(), end);
    EXPECT_EQ(h.entries[3].discovery(), d);
    EXPECT_EQ(h.entries[4].discovery(), failed_d);
    EXPECT_EQ(h.entries[5].activation(), act);
    // And through the JSON value the status builds its forms from.
    EXPECT_EQ(nlohmann::ordered_json(a).get<AdapterRecord>(), a);
    EXPECT_EQ(nlohmann::ordered_json(end).get<RunRecord>(), end);
}

// A NUL byte damages only its own line; so does any other byte.
TEST(History, ANulByteDamagesOnlyItsLine) {
    TempDir tmp("records");
    const fs::path file = tmp.path() / "history.jsonl";
    const std::string cut = adapter_line(adapter("r0", "0000:81:00.0", AdapterResult::Flashed)).substr(0, 40);
    write(file, run_start_line(run("r0")) + "\n" + cut + std::string(300, '\0') + "\n" + run_start_line(run("r1")) +
                    "\n" + std::string("\xff\x00\x01{\n", 5));
    const History h = read_history(file);
    ASSERT_EQ(h.entries.size(), 2u);
    EXPECT_EQ(h.entries[1].run().run_id, "r1");
    ASSERT_EQ(h.damaged_count, 2u);
    // Damaged line numbers count from 1 in the file.
    EXPECT_EQ(h.damaged[0].line, 2);
    EXPECT_EQ(h.damaged[0].why, "holds a NUL byte");
}

TEST(History, RotatesBeforePassingTheLimitAndKeepsOneGeneration) {
    TempDir tmp("records");
    const fs::path file = tmp.path() / "history.jsonl";
    const std::string start = run_start_line(run("old")) + "\n";
    std::string big;
    while (big.size() + start.size() <= kHistoryMaxBytes - 10) big += start;
    write(file, big);
    HistoryAppender log(file);
    ASSERT_EQ(log.open(), "");
    EXPECT_EQ(log.append(run_start_line(run("new"))), "");
    // The old file is moved whole to ".1": nothing in it is cut or rewritten.
    EXPECT_EQ(slurp(fs::path(file.string() + ".1")), big);
    EXPECT_EQ(slurp(file), run_start_line(run("new")) + "\n");
    EXPECT_LE(fs::file_size(file.string() + ".1"), kHistoryMaxBytes);

    // The reader takes the older generation first.
    History h = read_history(file);
    ASSERT_FALSE(h.entries.empty());
    EXPECT_EQ(h.entries.front().run().run_id, "old");
    EXPECT_EQ(h.entries.back().run().run_id, "new");
    // big holds only whole copies of the start line, so its size divided by the line size is the
    // old line count. The one new line is added to that.
    EXPECT_EQ(h.entries.size(), big.size() / start.size() + 1);

    // A second rotation replaces the older generation.
    write(file, big);
    // Reopening after the file was refilled is what lets this append see the new size and rotate
    // again.
    ASSERT_EQ(log.open(), "");
    EXPECT_EQ(log.append(run_start_line(run("newer"))), "");
    EXPECT_EQ(slurp(fs::path(file.string() + ".1")), big);
    EXPECT_FALSE(fs::exists(file.string() + ".2"));
}

// A last line cut short (no newline) is ended before the next record, so
// that only it is lost.
TEST(History, CutLastLineDoesNotSwallowTheNextRecord) {
    TempDir tmp("records");
    const fs::path file = tmp.path() / "history.jsonl";
    // The history ends in a fragment with no newline, as if a write had been cut off.
    write(file, run_start_line(run("r0")) + "\n{\"record\":\"adap");
    HistoryAppender log(file);
    ASSERT_EQ(log.open(), "");
    ASSERT_EQ(log.append(run_start_line(run("r1"))), "");
    const History h = read_history(file);
    ASSERT_EQ(h.entries.size(), 2u);
    EXPECT_EQ(h.entries[1].run().run_id, "r1");
    ASSERT_EQ(h.damaged.size(), 1u);
    EXPECT_EQ(h.damaged[0].line, 2);
}

TEST(History, RefusesFilesAndDirectoriesOthersCouldHaveMade) {
    struct Case {
        const char* what;
        void (*make)(const fs::path& dir, const fs::path& file);
    };
    const Case cases[] = {
        {"symbolic link", [](const fs::path& dir, const fs::path& file) {
             write(dir / "elsewhere", "");
             fs::create_symlink(dir / "elsewhere", file);
         }},
        {"FIFO", [](const fs::path&, const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"directory", [](const fs::path&, const fs::path& file) { fs::create_directory(file); }},
        {"file of another owner", [](const fs::path&, const fs::path& file) {
             write(file, "");
             ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         }},
        {"directory writable by others", [](const fs::path& dir, const fs::path&) { fs::permissions(dir, fs::perms(0777)); }},
        {"directory of another owner", [](const fs::path& dir, const fs::path&) { ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp("records");
        const fs::path dir = tmp.path() / "state";
        fs::create_directory(dir);
        // The directory starts at 0700 and owned by the caller, so only the change each case makes
        // can cause the refusal.
        fs::permissions(dir, fs::perms(0700));
        const fs::path file = dir / "history.jsonl";
        c.make(dir, file);
        HistoryAppender log(file);
        // A refusal is reported as a non-empty message, and the appender stays closed.
        EXPECT_NE(log.open(), "");
        EXPECT_FALSE(log.is_open());
        EXPECT_EQ(log.append(run_start_line(run("r1"))), "");  // nothing done, nothing more to say
        EXPECT_EQ(slurp(dir / "elsewhere"), "");
    }
}

TEST(History, ReaderSkipsDamagedLinesAndReadsTheRest) {
    TempDir tmp("records");
    const fs::path file = tmp.path() / "history.jsonl";
    const std::string good = run_start_line(run("r1"));
    std::string wrong_type = adapter_line(adapter("r1", "0000:81:00.0", AdapterResult::Flashed));
    // 19 is the length of "\"tool_status\":[0,0]". The value becomes a string, which is valid JSON
    // of the wrong type.
    wrong_type.replace(wrong_type.find("\"tool_status\":[0,0]"), 19, "\"tool_status\":\"0\"");
    std::string bad_result = adapter_line(adapter("r1", "0000:81:00.0", AdapterResult::Flashed));
    // 9 is the length of "\"flashed\"", so the result becomes a name no AdapterResult has.
    bad_result.replace(bad_result.find("\"flashed\""), 9, "\"melted\"");
    // The lines are: 1 good, 2 cut JSON, 3 an array instead of an object, 4 wrong type, 5 unknown
    // result, 6 over kHistoryMaxLineBytes, 7 good, 8 cut with no newline. Damaged are 2 to 6 and
    // 8.
    write(file, good + "\n" + "{\"record\":\"run-sta\n" + "[1,2]\n" + wrong_type + "\n" + bad_result + "\n" +
                    std::string(kHistoryMaxLineBytes + 10, 'x') + "\n" +
                    adapter_line(adapter("r1", "0000:82:00.0", AdapterResult::Skipped)) + "\n" + "{\"record\":\"run\",");
    const History h = read_history(file);
    ASSERT_EQ(h.entries.size(), 2u);
    EXPECT_EQ(h.entries[1].adapter().address, "0000:82:00.0");
    std::vector<long> damaged;
    for (const DamagedLine& d : h.damaged) damaged.push_back(d.line);
    EXPECT_EQ(damaged, (std::vector<long>{2, 3, 4, 5, 6}));  // the first kHistoryDamagedListed
    EXPECT_EQ(h.damaged_count, 6u);
    // Damaged lines do not make the read itself fail: error stays empty.
    EXPECT_EQ(h.error, "");
}

TEST(RebootRequired, MarksOnceAndKeepsOtherPackages) {
    TempDir tmp("records");
    // The package list has no newline at its end. The marker must add one before its own name, or
    // the two names would join.
    write(tmp.path() / "reboot-required.pkgs", "linux-image-amd64");  // no newline at its end
    EXPECT_EQ(mark_reboot_required(tmp.path()), "");
    // The second call changes nothing: the restart text and the qelvex name each appear once.
    EXPECT_EQ(mark_reboot_required(tmp.path()), "");
    EXPECT_EQ(slurp(tmp.path() / "reboot-required"), "*** System restart required ***\n");
    EXPECT_EQ(slurp(tmp.path() / "reboot-required.pkgs"), "linux-image-amd64\nqelvex\n");

    TempDir other("records");
    // The marker file in the other directory is a link. It is refused rather than followed to the
    // first directory's file.
    fs::create_symlink(tmp.path() / "reboot-required", other.path() / "reboot-required");
    EXPECT_NE(mark_reboot_required(other.path()), "");
}

TEST(RecordTimes, Rfc3339BothWays) {
    EXPECT_EQ(rfc3339_seconds("1970-01-01T00:00:00Z"), 0);
    // An offset is subtracted to reach UTC: 23:00 at +01:00 is 22:00Z.
    EXPECT_EQ(rfc3339_seconds("2026-12-12T23:00:00+01:00"), rfc3339_seconds("2026-12-12T22:00:00Z"));
    // The fraction .25 is dropped, and -00:30 adds half an hour: 21:30 plus 0:30 is 22:00 UTC.
    EXPECT_EQ(rfc3339_seconds("2026-12-12T21:30:00.25-00:30"), rfc3339_seconds("2026-12-12T22:00:00+00:00"));
    // These are rejected: empty text, a date alone, a time with no zone, month 13, and an offset
    // with no colon.
    for (const char* bad : {"", "2026-12-12", "2026-12-12T22:00:00", "2026-13-12T22:00:00Z", "2026-12-12T22:00:00+0100"})
        EXPECT_EQ(rfc3339_seconds(bad), std::nullopt) << bad;
    const std::string now = rfc3339_now();
    ASSERT_TRUE(rfc3339_seconds(now)) << now;
    // The current time in text must read back to within 2 seconds of time().
    EXPECT_LE(std::abs(*rfc3339_seconds(now) - static_cast<int64_t>(::time(nullptr))), 2);
    EXPECT_EQ(new_run_id().size(), 36u);
    EXPECT_NE(new_run_id(), new_run_id());
}

// How a history decides the exit status and the reboot flag.
TEST(StatusView, ExitStatusOfAHistory) {
    // Wraps the HistoryEntry factories so each case below can be written as a flat list of
    // entries.
    auto entry_start = [](RunRecord r) { return HistoryEntry::start(std::move(r)); };
    auto entry_end = [](RunRecord r) { return HistoryEntry::end(std::move(r)); };
    auto entry = [](AdapterRecord a) { return HistoryEntry::of(std::move(a)); };
    const auto flashed = AdapterResult::Flashed;
    struct Case {
        const char* what;
        std::vector<HistoryEntry> entries;
        int status;
        bool pending;
    };
    const Case cases[] = {
        {"nothing", {}, kStatusNothingKnown, false},
        {"all skipped", {entry_start(run("r1")), entry(adapter("r1", "A", AdapterResult::Skipped)), entry_end(ended(run("r1"), 0))},
         kStatusAllWell, false},
        {"flashed in this boot", {entry_start(run("r1")), entry(adapter("r1", "A", flashed)), entry_end(ended(run("r1"), 0))},
         kStatusRebootPending, true},
        {"flashed in an earlier boot",
         {entry_start(run("r1", "boot-0")), entry(adapter("r1", "A", flashed, "boot-0")), entry_end(ended(run("r1", "boot-0"), 0))},
         kStatusRebootPending, false},  // unverified
        {"activated after the reboot",
         {entry_start(run("r1", "boot-0")), entry(adapter("r1", "A", flashed, "boot-0")), entry_end(ended(run("r1", "boot-0"), 0)),
          HistoryEntry::of(activation("r1", "A", ActivationResult::Activated))},
         kStatusAllWell, false},
        {"did not activate after the reboot",
         {entry_start(run("r1", "boot-0")), entry(adapter("r1", "A", flashed, "boot-0")), entry_end(ended(run("r1", "boot-0"), 0)),
          HistoryEntry::of(activation("r1", "A", ActivationResult::Failed))},
         kStatusFailed, false},
        {"an activation of an older flash does not settle a newer one",
         {entry(adapter("r0", "A", flashed, "boot-0")), HistoryEntry::of(activation("r0", "A", ActivationResult::Failed)),
          entry_start(run("r1")), entry(adapter("r1", "A", flashed)), entry_end(ended(run("r1"), 0))},
         kStatusRebootPending, true},
        {"a write that failed after a flash in this boot: not pending",
         {entry_start(run("r1")), entry(adapter("r1", "A", flashed)), entry_end(ended(run("r1"), 0)),
          entry_start(run("r2")), entry(failed_write("r2", "A")), entry_end(ended(run("r2"), 2))},
         kStatusFailed, false},
        {"failed wins over pending",
         {entry_start(run("r1")), entry(adapter("r1", "A", flashed)), entry(adapter("r1", "B", AdapterResult::Failed)),
          entry_end(ended(run("r1"), 2))},
         kStatusFailed, true},
        {"killed run", {entry_start(run("r1")), entry(adapter("r1", "A", AdapterResult::Skipped))}, kStatusFailed, false},
        {"a later failed try keeps the pending flash",
         {entry_start(run("r1")), entry(adapter("r1", "A", flashed)), entry_end(ended(run("r1"), 0)),
          entry_start(run("r2")), entry(adapter("r2", "A", AdapterResult::Declined)), entry_end(ended(run("r2"), 0))},
         kStatusRebootPending, true},
        {"an earlier failure, then a good run",
         {entry_start(run("r1")), entry(adapter("r1", "A", AdapterResult::Failed)), entry_end(ended(run("r1"), 2)),
          entry_start(run("r2")), entry(adapter("r2", "A", AdapterResult::Skipped)), entry_end(ended(run("r2"), 0))},
         kStatusAllWell, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        History h;
        h.exists = !c.entries.empty();
        h.entries = c.entries;
        // "boot-1" is the current boot. Records from "boot-0" therefore lie before a reboot, and
        // an activation record can settle them.
        const StatusView v = build_status(h, "/h", nullptr, std::nullopt, std::nullopt, "boot-1");
        EXPECT_EQ(v.exit_status, c.status);
        EXPECT_EQ(v.reboot_pending, c.pending);
        // rfind starts at size-2 to skip the text's trailing newline. For "a\nb\n", it finds index
        // 1, so the last line "b\n" must equal the message plus a newline.
        EXPECT_EQ(status_text(v).substr(status_text(v).rfind('\n', status_text(v).size() - 2) + 1), v.message + "\n");
    }
}

TEST(StatusView, PrometheusLabelValuesAreEscaped) {
    // The backslash, the double quote and the newline are each written as a backslash escape, as
    // Prometheus label values need.
    EXPECT_EQ(prometheus_label_value("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
    // An invalid UTF-8 byte becomes U+FFFD in a label value too.
    EXPECT_EQ(prometheus_label_value("x\xff"), "x\xef\xbf\xbd");
    // Versions compare by number in each part: 10 is more than 9, although "1.10.0" sorts before
    // "1.9.9" as text.
    EXPECT_TRUE(version_newer("1.10.0", "1.9.9"));
    EXPECT_FALSE(version_newer("1.2.3", "1.2.3"));
}
