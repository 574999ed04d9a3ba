// The history of this host's qelvex runs: /var/lib/qelvex/history.jsonl, one
// JSON object a line, appended by qelvex and read by qelvex-status.
//
// A flashing run leaves, in this order: a "run-start" record when it begins,
// one "adapter" record for each adapter as soon as its outcome is known, and
// a "run" record (the whole run: start and end, exit status, stop reason,
// adapters per result) when it ends. A run killed part way thus leaves its
// start and the adapters done so far; a start without a "run" record is a run
// that could not finish. A discovery (-d) leaves one "discovery" record. Any
// run that probes the adapters in a boot after one of them was flashed leaves
// an "activation" record for it: the version written against the version
// that runs now.
//
// Every record is one line, written whole by one write(2) on a descriptor
// opened with O_APPEND, under an exclusive flock(2) of the history directory
// held for that one append (a discovery and a flashing run may append at the
// same time; the lock also keeps a rotation from splitting them). The file is
// bounded: before an append would take it past kHistoryMaxBytes it is renamed
// to history.jsonl.1 (one generation kept), and the reader reads that
// generation first.
//
// Writer and reader apply the same rules to the files: the directory is a
// root-owned directory closed to group and others, each file a regular file
// owned by root, reached without following a link.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

inline constexpr const char* kHistoryDir = "/var/lib/qelvex";
inline constexpr const char* kHistoryFileName = "history.jsonl";
inline constexpr const char* kHistoryOldSuffix = ".1";        // the one older generation
inline constexpr std::size_t kHistoryMaxBytes = 4u << 20;     // a history file never grows past this
inline constexpr std::size_t kHistoryMaxLineBytes = 64u << 10;  // one record, its newline included
inline constexpr std::size_t kHistoryMaxText = 1024;          // a text field of a record, in bytes
inline constexpr std::size_t kHistoryMaxToolStatus = 8;       // tool exit statuses kept per adapter
inline constexpr std::size_t kHistoryMaxImages = 4;           // images kept per adapter
inline constexpr int kHistoryRecordVersion = 1;               // "v" of every record
inline constexpr std::size_t kHistoryDamagedListed = 5;        // damaged lines a reader lists by number
inline constexpr const char* kBootIdPath = "/proc/sys/kernel/random/boot_id";

struct stat;
// What the state directory and the directories qelvex makes in it must be
// for their files to be written or trusted: a directory owned by root and
// closed to group and others.
bool trusted_directory(const struct stat& st);

// The default history file, kHistoryDir/kHistoryFileName.
std::filesystem::path default_history_path();

// What became of one adapter of a run.
enum class AdapterResult { Flashed, Failed, Skipped, Declined, NotProbed, Stopped };
inline constexpr std::array<const char*, 6> kAdapterResultNames = {"flashed",  "failed",     "skipped",
                                                                    "declined", "not-probed", "stopped"};
const char* result_name(AdapterResult result);
std::optional<AdapterResult> result_from_name(std::string_view name);

// The run modes as records name them.
inline constexpr std::array<const char*, 6> kRunModeNames = {"interactive", "assume-yes", "silent",
                                                              "silent-force", "update",   "silent-update"};

// A run: the "run-start" record carries the fields up to cwd, the "run"
// record all of them.
struct RunRecord {
    std::string run_id;
    std::string start;  // RFC 3339 with the zone
    std::string boot_id;
    std::string mode;  // one of kRunModeNames
    std::string version;
    std::string cwd;
    std::optional<std::string> end;
    std::optional<int> exit_status;
    std::optional<std::string> stop_reason;
    std::array<int, kAdapterResultNames.size()> adapters{};  // per AdapterResult; "run" record only
    // Where the files the tool wrote were kept (records/tool_files.h); the
    // field is written only when they were.
    std::optional<std::string> tool_files;
    bool operator==(const RunRecord&) const = default;
};

struct ImageRecord {
    std::string name;
    std::optional<std::string> sha256;  // lower-case hexadecimal; none when the file could not be read
    bool operator==(const ImageRecord&) const = default;
};

// One adapter as a run considered it.
struct AdapterRecord {
    std::string run_id;
    std::string time;  // RFC 3339, when its outcome was known
    std::string boot_id;
    std::string address;  // "0000:81:00.0"
    std::optional<std::string> product;
    // Ids "%04X" and the device type, when known.
    std::optional<std::string> vendor, device, subsystem_vendor, subsystem_device, device_type;
    std::optional<std::string> running_version;  // "1.2.3"
    std::optional<std::string> offered_version;  // the newest version the catalog offers
    std::optional<std::string> chosen_version;   // the version of the entry chosen to flash
    std::vector<ImageRecord> images;             // first and second image, when chosen
    AdapterResult result = AdapterResult::Skipped;
    std::vector<int> tool_status;  // zer1_azevi's exit status per write, in order
    std::string reason;
    bool operator==(const AdapterRecord&) const = default;
};

// The signed bundle a discovery judged (and did not refuse): the live
// bundle of the host as far as the discovery saw it. A discovery records no
// acceptance (only a flashing run does, in the record of accepted bundles),
// so this is where the serial and expiry of a bundle that was only looked
// at are kept.
struct JudgedBundle {
    std::string key_id;  // 16 hexadecimal digits
    uint64_t serial = 0;
    std::string expires;  // RFC 3339
    bool operator==(const JudgedBundle&) const = default;
};

// One discovery (-d): when it ran, how it ended and the report it wrote.
struct DiscoveryRecord {
    std::string time;  // RFC 3339, when it ended
    std::string boot_id;
    std::string version;
    std::string cwd;
    int exit_status = 0;
    std::optional<std::string> report;  // absolute path of the report written; none when none was
    std::optional<std::string> reason;  // why it failed; none when it did not
    std::optional<JudgedBundle> bundle;  // a signed bundle judged; written only when there was one
    bool operator==(const DiscoveryRecord&) const = default;
};

// Whether an adapter runs, after a reboot, the firmware a run wrote to it.
enum class ActivationResult { Activated, Failed };
inline constexpr std::array<const char*, 2> kActivationResultNames = {"activated", "activation-failed"};
const char* activation_name(ActivationResult result);
std::optional<ActivationResult> activation_from_name(std::string_view name);

struct ActivationRecord {
    std::string address;
    std::string expected_version;  // the version of the entry written
    std::string running_version;   // read in this boot
    ActivationResult result = ActivationResult::Activated;
    std::string boot_id;  // the boot it was read in
    std::string time;
    std::string run_id;  // the run that wrote the firmware
    bool operator==(const ActivationRecord&) const = default;
};

// The one schema of the records: what a line holds, both ways. from_json
// throws nlohmann::json::exception for a missing or mistyped field. Texts are
// written cut to kHistoryMaxText bytes.
void to_json(nlohmann::ordered_json& j, const RunRecord& r);
void from_json(const nlohmann::ordered_json& j, RunRecord& r);
void to_json(nlohmann::ordered_json& j, const ImageRecord& r);
void from_json(const nlohmann::ordered_json& j, ImageRecord& r);
void to_json(nlohmann::ordered_json& j, const AdapterRecord& r);
void from_json(const nlohmann::ordered_json& j, AdapterRecord& r);
void to_json(nlohmann::ordered_json& j, const DiscoveryRecord& r);
void from_json(const nlohmann::ordered_json& j, DiscoveryRecord& r);
void to_json(nlohmann::ordered_json& j, const ActivationRecord& r);
void from_json(const nlohmann::ordered_json& j, ActivationRecord& r);

// One JSON line (no newline) per record; texts are cut to their limits and
// invalid UTF-8 replaced, so that every record fits in kHistoryMaxLineBytes.
std::string run_start_line(const RunRecord& run);
std::string run_end_line(const RunRecord& run);
std::string adapter_line(const AdapterRecord& adapter);
std::string discovery_line(const DiscoveryRecord& discovery);
std::string activation_line(const ActivationRecord& activation);

struct History;  // below

// ---- Appending -----------------------------------------------------------------
// Appends records to one history file. Every failure comes back as a text for
// a WARNING event; none of them is fatal to the caller. Not copyable: it owns
// the descriptors of the directory and the file.
class HistoryAppender {
public:
    explicit HistoryAppender(std::filesystem::path file = default_history_path());
    ~HistoryAppender();
    HistoryAppender(const HistoryAppender&) = delete;
    HistoryAppender& operator=(const HistoryAppender&) = delete;

    // Creates the directory (mode 0700) when it is missing and opens the file
    // for appending (created mode 0600). Refuses a directory that is not a
    // root-owned directory closed to group and others, and a file that is not
    // a regular file owned by root. Returns "" or what went wrong; after a
    // failure the appends do nothing.
    std::string open();
    bool is_open() const { return fd_ >= 0; }

    // Appends one line (newline added) by one write(2) under the directory's
    // lock, renaming the file to its ".1" generation first when the line
    // would take it past kHistoryMaxBytes, and reopening it first when
    // another process renamed it. A write that stops short is cut off again,
    // so the file keeps whole lines. Returns "" or what went wrong.
    std::string append(std::string_view line);
    // Reads the history and appends the lines `lines_for` makes of it, all
    // under one hold of the directory's lock: no other process appends in
    // between, so a record decided from the history (an activation record)
    // is appended once, however many runs decide it at the same time. A
    // history that cannot be read appends nothing. Returns "" or what went
    // wrong; `appended` gets the lines appended.
    std::string append_after_reading(const std::function<std::vector<std::string>(const History&)>& lines_for,
                                     std::vector<std::string>& appended);
    // fsync of the file (and of the directory after a creation or a rename).
    std::string sync();

private:
    std::string reopen_file();
    std::string append_locked(const std::string& record);
    void close_all();

    std::filesystem::path file_;
    int dir_fd_ = -1;
    int fd_ = -1;
    bool dir_changed_ = false;
};

// ---- Reading -------------------------------------------------------------------
struct HistoryEntry {
    enum class Kind { RunStart, RunEnd, Adapter, Discovery, Activation };
    Kind kind = Kind::RunStart;
    // RunRecord for RunStart and RunEnd, else the record of the kind.
    std::variant<RunRecord, AdapterRecord, DiscoveryRecord, ActivationRecord> record;

    static HistoryEntry start(RunRecord r) { return {Kind::RunStart, std::move(r)}; }
    static HistoryEntry end(RunRecord r) { return {Kind::RunEnd, std::move(r)}; }
    static HistoryEntry of(AdapterRecord r) { return {Kind::Adapter, std::move(r)}; }
    static HistoryEntry of(DiscoveryRecord r) { return {Kind::Discovery, std::move(r)}; }
    static HistoryEntry of(ActivationRecord r) { return {Kind::Activation, std::move(r)}; }
    const RunRecord& run() const { return std::get<RunRecord>(record); }
    const AdapterRecord& adapter() const { return std::get<AdapterRecord>(record); }
    const DiscoveryRecord& discovery() const { return std::get<DiscoveryRecord>(record); }
    const ActivationRecord& activation() const { return std::get<ActivationRecord>(record); }
};

struct DamagedLine {
    std::string file;
    long line = 0;
    std::string why;
};

struct History {
    bool exists = false;  // the file or its older generation was there
    std::vector<std::string> files_read;
    std::vector<HistoryEntry> entries;  // in the order written, older generation first
    std::vector<DamagedLine> damaged;   // the first kHistoryDamagedListed skipped lines
    std::size_t damaged_count = 0;      // all skipped lines
    std::string error;                  // a file that exists but cannot be read or is not to be trusted
};

// Reads `file`'s older generation (file + ".1") and then `file`, by the rules
// of the appender: a directory or file it would refuse is an error, not read.
// A line that is not a whole record of a known kind (bad JSON, a NUL byte,
// missing or mistyped field, over kHistoryMaxLineBytes, no newline at the
// end) is skipped and counted; it damages no other line.
History read_history(const std::filesystem::path& file);

// ---- Host facts -----------------------------------------------------------------
// The current boot id ("" when it cannot be read).
std::string read_boot_id(const std::filesystem::path& path = kBootIdPath);
// A new run id: a random (version 4) UUID.
std::string new_run_id();
// Local time in RFC 3339 with the zone, e.g. 2026-12-12T23:04:05+01:00.
std::string rfc3339_time(int64_t seconds_since_epoch);
std::string rfc3339_now();
// Seconds since the epoch of an RFC 3339 time, or nothing for another text.
std::optional<int64_t> rfc3339_seconds(std::string_view text);
