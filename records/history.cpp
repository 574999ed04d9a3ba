/*
 * Turns the history records into one JSON line each and back, appends those lines to a
 * size-bounded history file, reads the file and its older generation into entries, and supplies
 * host facts: boot id, run id and RFC 3339 times. The to_json/from_json pairs are the schema, and
 * the *_line functions dump it compactly. A HistoryAppender does nothing until open() succeeds;
 * each append then takes the directory's flock, follows a rotation made by another process, and
 * renames the file to its ".1" generation when the limit would be passed. read_history applies the
 * appender's trust checks and reads the older generation first. Every failure comes back as a
 * text, not an exception.
 */
#include "records/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/format_bounded.h"
#include "common/owned_fd.h"
#include "common/rfc3339.h"

// Fields in the order they are listed, so that a line reads from its kind on.
using Json = nlohmann::ordered_json;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// A text cut to kHistoryMaxText bytes, without splitting a UTF-8 sequence,
// with invalid UTF-8 replaced (dump() below replaces it too; cutting first
// keeps every record small).
std::string bounded(std::string_view text) { return std::string(utf8_prefix(text, kHistoryMaxText)); }

// A missing value is written as an explicit null; opt_text reads both null and a missing key as
// none.
Json opt(const std::optional<std::string>& text) { return text ? Json(bounded(*text)) : Json(nullptr); }

// An indent of -1 gives the compact form, so each record stays on one line. The replace handler
// puts U+FFFD in place of invalid UTF-8 instead of throwing.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Field readers: throw json::exception (type_error 302, out_of_range 403)
// when the field is missing or of another type; a missing or null optional
// field is none.
std::string text(const Json& j, const char* key) { return j.at(key).get<std::string>(); }
// A present value that is not a string still throws a type_error from get, so it counts as damage
// rather than as none.
std::optional<std::string> opt_text(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}
// Only JSON integers pass, so 1.0 is refused. The int64 value must also fit an int: 3000000000
// throws out_of_range.
int integer(const Json& v) {
    if (!v.is_number_integer()) throw Json::type_error::create(302, "not an integer", &v);
    const auto n = v.get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) throw Json::out_of_range::create(406, "integer out of range", &v);
    return static_cast<int>(n);
}
std::optional<int> opt_integer(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return integer(*it);
}
// An array of at most `limit` items, or none when the field is missing.
const Json* bounded_array(const Json& j, const char* key, std::size_t limit) {
    auto it = j.find(key);
    if (it == j.end()) return nullptr;
    if (!it->is_array()) throw Json::type_error::create(302, std::string(key) + " is not an array", &*it);
    // An over-long array makes the whole record fail rather than being cut. The writer cuts images
    // to 4 and statuses to 8, so its own records always pass.
    if (it->size() > limit) throw Json::out_of_range::create(406, std::string(key) + " has too many items", &*it);
    return &*it;
}

}  // namespace

void to_json(Json& j, const RunRecord& r) {
    Json counts = Json::object();
    // For example, counts {1,0,2,0,0,0} become
    // {"flashed":1,"failed":0,"skipped":2,"declined":0,"not-probed":0,"stopped":0}, in the enum's
    // order.
    for (std::size_t i = 0; i < kAdapterResultNames.size(); ++i) counts[kAdapterResultNames[i]] = r.adapters[i];
    j = Json{{"record", "run"},
             {"v", kHistoryRecordVersion},
             {"run_id", bounded(r.run_id)},
             {"start", bounded(r.start)},
             {"boot_id", bounded(r.boot_id)},
             {"mode", bounded(r.mode)},
             {"version", bounded(r.version)},
             {"cwd", bounded(r.cwd)},
             {"end", opt(r.end)},
             {"exit_status", r.exit_status ? Json(*r.exit_status) : Json(nullptr)},
             {"stop_reason", opt(r.stop_reason)},
             {"adapters", counts}};
    // The key is left out, not nulled, when there is no tool_files value; opt_text reads either as
    // none.
    if (r.tool_files) j["tool_files"] = bounded(*r.tool_files);
}

void from_json(const Json& j, RunRecord& r) {
    // Resetting first means a reused object keeps no field from an earlier record.
    r = RunRecord{};
    r.run_id = text(j, "run_id");
    r.start = text(j, "start");
    r.boot_id = text(j, "boot_id");
    r.mode = text(j, "mode");
    r.version = text(j, "version");
    r.cwd = text(j, "cwd");
    r.end = opt_text(j, "end");
    r.exit_status = opt_integer(j, "exit_status");
    r.stop_reason = opt_text(j, "stop_reason");
    r.tool_files = opt_text(j, "tool_files");
    // A "run-start" line has no "adapters" key, so its counts stay zero. A count key that is
    // missing or null also reads as 0.
    if (auto counts = j.find("adapters"); counts != j.end() && !counts->is_null()) {
        if (!counts->is_object()) throw Json::type_error::create(302, "adapters is not an object", &*counts);
        for (std::size_t i = 0; i < kAdapterResultNames.size(); ++i)
            r.adapters[i] = opt_integer(*counts, kAdapterResultNames[i]).value_or(0);
    }
}

void to_json(Json& j, const ImageRecord& r) { j = Json{{"name", bounded(r.name)}, {"sha256", opt(r.sha256)}}; }

void from_json(const Json& j, ImageRecord& r) {
    r.name = text(j, "name");
    r.sha256 = opt_text(j, "sha256");
}

// Images and tool statuses beyond their limits are dropped here, so a written record always
// satisfies bounded_array on reading.
void to_json(Json& j, const AdapterRecord& a) {
    Json images = Json::array();
    for (std::size_t i = 0; i < a.images.size() && i < kHistoryMaxImages; ++i) images.push_back(a.images[i]);
    Json status = Json::array();
    for (std::size_t i = 0; i < a.tool_status.size() && i < kHistoryMaxToolStatus; ++i) status.push_back(a.tool_status[i]);
    j = Json{{"record", "adapter"},
             {"v", kHistoryRecordVersion},
             {"run_id", bounded(a.run_id)},
             {"time", bounded(a.time)},
             {"boot_id", bounded(a.boot_id)},
             {"address", bounded(a.address)},
             {"product", opt(a.product)},
             {"ids",
              {{"vendor", opt(a.vendor)},
               {"device", opt(a.device)},
               {"subsystem_vendor", opt(a.subsystem_vendor)},
               {"subsystem_device", opt(a.subsystem_device)},
               {"device_type", opt(a.device_type)}}},
             {"running_version", opt(a.running_version)},
             {"offered_version", opt(a.offered_version)},
             {"chosen_version", opt(a.chosen_version)},
             {"images", images},
             {"result", result_name(a.result)},
             {"tool_status", status},
             {"reason", bounded(a.reason)}};
}

void from_json(const Json& j, AdapterRecord& a) {
    a = AdapterRecord{};
    a.run_id = text(j, "run_id");
    a.time = text(j, "time");
    a.boot_id = text(j, "boot_id");
    a.address = text(j, "address");
    a.product = opt_text(j, "product");
    // A missing or null "ids" leaves all five ids none. Any other non-object throws, and the line
    // counts as damaged.
    if (auto ids = j.find("ids"); ids != j.end() && !ids->is_null()) {
        if (!ids->is_object()) throw Json::type_error::create(302, "ids is not an object", &*ids);
        a.vendor = opt_text(*ids, "vendor");
        a.device = opt_text(*ids, "device");
        a.subsystem_vendor = opt_text(*ids, "subsystem_vendor");
        a.subsystem_device = opt_text(*ids, "subsystem_device");
        a.device_type = opt_text(*ids, "device_type");
    }
    a.running_version = opt_text(j, "running_version");
    a.offered_version = opt_text(j, "offered_version");
    a.chosen_version = opt_text(j, "chosen_version");
    if (const Json* images = bounded_array(j, "images", kHistoryMaxImages))
        for (const Json& image : *images) a.images.push_back(image.get<ImageRecord>());
    // The result must be one of kAdapterResultNames. An unknown name throws, so read_line reports
    // the line as damaged instead of guessing a result.
    const std::string result = text(j, "result");
    const auto r = result_from_name(result);
    if (!r) throw Json::out_of_range::create(406, "unknown result " + result, &j);
    a.result = *r;
    if (const Json* status = bounded_array(j, "tool_status", kHistoryMaxToolStatus))
        for (const Json& s : *status) a.tool_status.push_back(integer(s));
    // The writer always writes reason as a string, but a missing or null reason still reads, as an
    // empty text.
    a.reason = opt_text(j, "reason").value_or("");
}

// exit_status is always written. "bundle" is added only when one was judged, so older readers see
// no extra null key.
void to_json(Json& j, const DiscoveryRecord& d) {
    j = Json{{"record", "discovery"},
             {"v", kHistoryRecordVersion},
             {"time", bounded(d.time)},
             {"boot_id", bounded(d.boot_id)},
             {"version", bounded(d.version)},
             {"cwd", bounded(d.cwd)},
             {"exit_status", d.exit_status},
             {"report", opt(d.report)},
             {"reason", opt(d.reason)}};
    if (d.bundle)
        j["bundle"] = Json{{"key_id", bounded(d.bundle->key_id)},
                           {"serial", d.bundle->serial},
                           {"expires", bounded(d.bundle->expires)}};
}

void from_json(const Json& j, DiscoveryRecord& d) {
    d = DiscoveryRecord{};
    d.time = text(j, "time");
    d.boot_id = text(j, "boot_id");
    d.version = text(j, "version");
    d.cwd = text(j, "cwd");
    // exit_status is required here: at() throws when it is missing, and integer() throws when it
    // is not an integer.
    d.exit_status = integer(j.at("exit_status"));
    d.report = opt_text(j, "report");
    d.reason = opt_text(j, "reason");
    if (auto b = j.find("bundle"); b != j.end() && !b->is_null()) {
        if (!b->is_object()) throw Json::type_error::create(302, "bundle is not an object", &*b);
        const Json& serial = b->at("serial");
        // A negative or fractional serial is refused. The parser stores a non-negative integer as
        // unsigned, so 42 passes and -1 does not.
        if (!serial.is_number_unsigned()) throw Json::type_error::create(302, "serial is not a serial", &serial);
        d.bundle = JudgedBundle{text(*b, "key_id"), serial.get<uint64_t>(), text(*b, "expires")};
    }
}

void to_json(Json& j, const ActivationRecord& a) {
    j = Json{{"record", "activation"},
             {"v", kHistoryRecordVersion},
             {"address", bounded(a.address)},
             {"expected_version", bounded(a.expected_version)},
             {"running_version", bounded(a.running_version)},
             {"result", activation_name(a.result)},
             {"boot_id", bounded(a.boot_id)},
             {"time", bounded(a.time)},
             {"run_id", bounded(a.run_id)}};
}

void from_json(const Json& j, ActivationRecord& a) {
    a = ActivationRecord{};
    a.address = text(j, "address");
    a.expected_version = text(j, "expected_version");
    a.running_version = text(j, "running_version");
    // An unknown result name throws out_of_range, just as for adapter records.
    const std::string result = text(j, "result");
    const auto r = activation_from_name(result);
    if (!r) throw Json::out_of_range::create(406, "unknown activation result " + result, &j);
    a.result = *r;
    a.boot_id = text(j, "boot_id");
    a.time = text(j, "time");
    a.run_id = text(j, "run_id");
}

// With the defaults this is /var/lib/qelvex/history.jsonl.
std::filesystem::path default_history_path() { return std::filesystem::path(kHistoryDir) / kHistoryFileName; }

// The enum value is used as the index, so the enum and kAdapterResultNames must stay in the same
// order.
const char* result_name(AdapterResult result) { return kAdapterResultNames[static_cast<std::size_t>(result)]; }

// This is a linear search over six names; for example, "not-probed" gives index 4, NotProbed. Any
// other text gives none.
std::optional<AdapterResult> result_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kAdapterResultNames.size(); ++i)
        if (name == kAdapterResultNames[i]) return static_cast<AdapterResult>(i);
    return std::nullopt;
}

const char* activation_name(ActivationResult result) {
    return kActivationResultNames[static_cast<std::size_t>(result)];
}

std::optional<ActivationResult> activation_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kActivationResultNames.size(); ++i)
        if (name == kActivationResultNames[i]) return static_cast<ActivationResult>(i);
    return std::nullopt;
}

std::string run_start_line(const RunRecord& run) {
    // The full run record is built first. Setting "record" on the ordered object keeps the key in
    // first place, and dropping the end-only keys leaves the fields up to cwd, plus tool_files
    // when set.
    Json j = run;
    j["record"] = "run-start";
    for (const char* key : {"end", "exit_status", "stop_reason", "adapters"}) j.erase(key);
    return dump(j);
}

std::string run_end_line(const RunRecord& run) { return dump(Json(run)); }
std::string adapter_line(const AdapterRecord& a) { return dump(Json(a)); }
std::string discovery_line(const DiscoveryRecord& d) { return dump(Json(d)); }
std::string activation_line(const ActivationRecord& a) { return dump(Json(a)); }

// ---- The rules of the files ------------------------------------------------------

bool trusted_directory(const struct stat& st) {
    // Read and execute bits for others are allowed; only group or other write bits are refused. So
    // 0755 passes and 0775 fails, as does any owner but uid 0.
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

// What the writer and the reader trust: a trusted directory (above), and in
// it root-owned regular files.
bool trusted_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == 0; }

std::string untrusted_directory_text(const std::filesystem::path& dir) {
    return "the history directory " + dir.string() + " is not a directory owned by root and closed to others";
}
std::string untrusted_file_text(const std::filesystem::path& file) {
    return "the history file " + file.string() + " is not a regular file owned by root; not used";
}

std::filesystem::path directory_of(const std::filesystem::path& file) {
    // A bare file name such as "history.jsonl" has an empty parent, which becomes "." so that open
    // and openat work in the working directory.
    return file.parent_path().empty() ? "." : file.parent_path();
}

// Holds an exclusive flock(2) of a descriptor for one scope.
class FlockGuard {
public:
    explicit FlockGuard(int fd) : fd_(fd) {
        // The call is retried on EINTR. On any other error the guard is left unheld, so the
        // destructor does not unlock, and callers check held().
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                fd_ = -1;
                break;
            }
        }
    }
    ~FlockGuard() {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }
    FlockGuard(const FlockGuard&) = delete;
    FlockGuard& operator=(const FlockGuard&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace

// ---- Appending -----------------------------------------------------------------

HistoryAppender::HistoryAppender(std::filesystem::path file) : file_(std::move(file)) {}

HistoryAppender::~HistoryAppender() { close_all(); }

void HistoryAppender::close_all() {
    // Both descriptors are reset to -1, so is_open() turns false and later appends return ""
    // without writing.
    if (fd_ >= 0) ::close(fd_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
    fd_ = dir_fd_ = -1;
}

std::string HistoryAppender::open() {
    // A second open() starts from scratch.
    close_all();
    const std::filesystem::path dir = directory_of(file_);
    // A successful mkdir sets dir_changed_, so the next sync() also fsyncs the directory. EEXIST
    // is not an error: the directory's trust is checked next, on its descriptor.
    if (::mkdir(dir.c_str(), 0700) == 0) {
        dir_changed_ = true;
    } else if (errno != EEXIST) {
        return "cannot create the history directory " + dir.string() + ": " + errno_text(errno);
    }
    // O_NOFOLLOW makes a symlink at the path fail. Checking the opened descriptor with fstat means
    // the directory that was checked is the one used afterwards.
    dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd_ < 0) {
        const int err = errno;
        return "cannot open the history directory " + dir.string() + ": " + errno_text(err);
    }
    struct stat st{};
    if (::fstat(dir_fd_, &st) != 0 || !trusted_directory(st)) {
        close_all();
        return untrusted_directory_text(dir);
    }
    // The lock is held while the file is opened and its last line is repaired, so another process
    // cannot append in between.
    const FlockGuard lock(dir_fd_);
    return reopen_file();
}

std::string HistoryAppender::reopen_file() {
    if (fd_ >= 0) ::close(fd_);
    const std::string name = file_.filename().string();
    // O_NONBLOCK: a FIFO put in its place must not hold the run.
    fd_ = ::openat(dir_fd_, name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        const int err = errno;
        close_all();
        return "cannot open the history file " + file_.string() + ": " + errno_text(err);
    }
    struct stat st{};
    if (::fstat(fd_, &st) != 0 || !trusted_file(st)) {
        close_all();
        return untrusted_file_text(file_);
    }
    // An empty file may be one just created, so its directory entry is synced at the next sync().
    if (st.st_size == 0) dir_changed_ = true;
    // A last line cut short (a write that failed and could not be cut off,
    // a full disk) must not swallow the next record: end it first.
    char last = '\n';
    // pread reads the last byte without moving anything. With O_APPEND the "\n" lands at the end,
    // so a record then starts on a line of its own. If pread fails, no repair is tried and the
    // open still succeeds.
    if (st.st_size > 0 && ::pread(fd_, &last, 1, st.st_size - 1) == 1 && last != '\n' && ::write(fd_, "\n", 1) != 1) {
        const int err = errno;
        close_all();
        return "cannot end the last line of the history file " + file_.string() + ": " + errno_text(err);
    }
    return "";
}

std::string HistoryAppender::append(std::string_view line) {
    // The closed case is silent because open() already reported why the appender is closed.
    if (fd_ < 0) return "";
    std::string record(line);
    record += '\n';
    // This check runs before the lock. For example, 65535 bytes of JSON plus the newline make
    // 65536 and fit; one byte more is refused.
    if (record.size() > kHistoryMaxLineBytes) return "a history record of " + std::to_string(record.size()) + " bytes is over the limit";

    // One append at a time in this directory: another process's rotation
    // cannot split this one, and its record cannot interleave with this one.
    const FlockGuard lock(dir_fd_);
    if (!lock.held()) return "cannot lock the history directory: " + errno_text(errno);
    return append_locked(record);
}

std::string HistoryAppender::append_after_reading(
    const std::function<std::vector<std::string>(const History&)>& lines_for, std::vector<std::string>& appended) {
    // `appended` is filled only with lines actually written, so after a failure part way it lists
    // the lines written before it.
    appended.clear();
    if (fd_ < 0) return "";
    const FlockGuard lock(dir_fd_);
    if (!lock.held()) return "cannot lock the history directory: " + errno_text(errno);
    // read_history opens the directory and the files by path on its own. The lock held on dir_fd_
    // keeps other appenders out while it reads.
    const History history = read_history(file_);
    if (!history.error.empty()) return history.error;
    for (std::string& line : lines_for(history)) {
        std::string record = line + '\n';
        // An over-long line stops the loop. Lines before it stay appended, and the lines after it
        // are not tried.
        if (record.size() > kHistoryMaxLineBytes)
            return "a history record of " + std::to_string(record.size()) + " bytes is over the limit";
        if (std::string failed = append_locked(record); !failed.empty()) return failed;
        appended.push_back(std::move(line));
    }
    return "";
}

// One record (newline included), the directory's lock held.
std::string HistoryAppender::append_locked(const std::string& record) {
    const std::string name = file_.filename().string();
    // Another process may have rotated the file since it was opened: the
    // record goes to the file that now has the name.
    struct stat st{}, named{};
    if (::fstat(fd_, &st) != 0) return "cannot stat the history file " + file_.string() + ": " + errno_text(errno);
    // The open file and the name are compared by inode and device. A name that was renamed away
    // and not yet recreated also fails fstatat, and reopen_file then creates it.
    if (::fstatat(dir_fd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != st.st_ino ||
        named.st_dev != st.st_dev) {
        if (std::string failed = reopen_file(); !failed.empty()) return failed;
        if (::fstat(fd_, &st) != 0) return "cannot stat the history file " + file_.string() + ": " + errno_text(errno);
    }
    // Rotation happens only when the file is non-empty. For example, 4194000 bytes plus a 400-byte
    // record make 4194400, which is over 4194304, so the file is renamed first. renameat replaces
    // any earlier ".1", so one generation is kept.
    if (st.st_size > 0 && static_cast<std::size_t>(st.st_size) + record.size() > kHistoryMaxBytes) {
        ::fsync(fd_);
        const std::string old = name + kHistoryOldSuffix;
        if (::renameat(dir_fd_, name.c_str(), dir_fd_, old.c_str()) != 0) {
            return "cannot rename the history file " + file_.string() + " to " + old + ": " + errno_text(errno);
        }
        dir_changed_ = true;
        if (std::string failed = reopen_file(); !failed.empty()) return failed;
        if (::fstat(fd_, &st) != 0) return "cannot stat the history file " + file_.string() + ": " + errno_text(errno);
    }

    // The record goes out as one write on an O_APPEND descriptor, so it lands whole at the end or
    // stops short.
    const ssize_t n = ::write(fd_, record.data(), record.size());
    if (n == static_cast<ssize_t>(record.size())) return "";
    // A short write sets no errno, so running out of space is assumed as the cause.
    const int err = n < 0 ? errno : ENOSPC;
    // Cut a partial record off again, so that the file keeps whole lines.
    if (n > 0 && ::ftruncate(fd_, st.st_size) != 0) {
        return "history record cut short (" + std::to_string(n) + " of " + std::to_string(record.size()) +
               " bytes) and not removed: " + errno_text(errno);
    }
    return "cannot write to the history file " + file_.string() + ": " + errno_text(err);
}

std::string HistoryAppender::sync() {
    if (fd_ < 0) return "";
    if (::fsync(fd_) != 0) return "cannot fsync the history file " + file_.string() + ": " + errno_text(errno);
    // The directory is fsynced only after a creation or rename since the last sync, and a failure
    // there is not reported.
    if (dir_changed_) {
        ::fsync(dir_fd_);
        dir_changed_ = false;
    }
    return "";
}

// ---- Reading -------------------------------------------------------------------

namespace {

// One line into an entry added to `entries`; the reason it is damaged
// otherwise.
std::string read_line(std::string_view line, std::vector<HistoryEntry>& entries) {
    // The NUL byte is checked first; the JSON tests below work on text.
    if (line.find('\0') != std::string_view::npos) return "holds a NUL byte";
    // Every record is one JSON object on its line: anything else is told
    // without a parse, so that a file of damaged lines costs little.
    const std::size_t first = line.find_first_not_of(" \t\r");
    const std::size_t last = line.find_last_not_of(" \t\r");
    if (first == std::string_view::npos) return "empty";
    if (line[first] != '{' || line[last] != '}') return "not JSON";
    // Parsing with exceptions off returns a discarded value instead of throwing.
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded()) return "not JSON";
    if (!j.is_object()) return "not a JSON object";
    auto kind = j.find("record");
    if (kind == j.end() || !kind->is_string()) return "no record kind";
    // Any json exception from a from_json below is caught and reported as damage, and no entry is
    // pushed. An unknown kind is damaged too.
    const std::string& k = kind->get_ref<const std::string&>();
    try {
        if (k == "run-start")
            entries.push_back(HistoryEntry::start(j.get<RunRecord>()));
        else if (k == "run")
            entries.push_back(HistoryEntry::end(j.get<RunRecord>()));
        else if (k == "adapter")
            entries.push_back(HistoryEntry::of(j.get<AdapterRecord>()));
        else if (k == "discovery")
            entries.push_back(HistoryEntry::of(j.get<DiscoveryRecord>()));
        else if (k == "activation")
            entries.push_back(HistoryEntry::of(j.get<ActivationRecord>()));
        else
            return "unknown record kind";
    } catch (const Json::exception&) {
        return "a field is missing or of the wrong type";
    }
    return "";
}

// Reads the file `name` of the open directory into `history`; false when it
// is missing.
bool read_file(int dir_fd, const std::filesystem::path& path, History& history) {
    const std::string name = path.filename().string();
    // O_NONBLOCK keeps a FIFO in the file's place from blocking the open. A symlink fails with
    // ELOOP under O_NOFOLLOW and is reported as untrusted.
    const OwnedFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        // Only a missing file returns false. Every other outcome counts as present, even when it
        // sets history.error.
        if (errno == ENOENT) return false;
        history.error = errno == ELOOP ? untrusted_file_text(path)
                                       : "cannot read " + path.string() + ": " + errno_text(errno);
        return true;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !trusted_file(st)) {
        history.error = untrusted_file_text(path);
        return true;
    }
    // A file is listed as read only after it passes the trust check.
    history.files_read.push_back(path.string());

    // Read in blocks and cut at newlines only, so that any byte (NUL
    // included) stays inside its own line, and an endless line costs no more
    // than kHistoryMaxLineBytes of memory.
    std::string line;
    bool too_long = false;
    long number = 0;
    auto finish_line = [&](bool had_newline) {
        // Lines are numbered from 1 and count every line, damaged or not, so a listed number
        // points to the line in the file.
        ++number;
        std::string why;
        if (too_long)
            why = "longer than " + std::to_string(kHistoryMaxLineBytes) + " bytes";
        else if (!had_newline)
            why = "cut short (no newline at the end)";
        else
            why = read_line(line, history.entries);
        if (!why.empty()) {
            ++history.damaged_count;
            // Only the first five damaged lines are kept with their details, but damaged_count
            // counts all of them.
            if (history.damaged.size() < kHistoryDamagedListed) history.damaged.push_back({path.string(), number, why});
        }
        line.clear();
        too_long = false;
    };
    std::vector<char> buf(64u << 10);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            history.error = "cannot read " + path.string() + ": " + errno_text(errno);
            return true;
        }
        if (n == 0) break;
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const std::size_t nl = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, nl);
            if (!too_long) {
                // The +1 counts the newline, which gives the writer's own limit. Once a line is
                // too long, its later bytes are dropped until its newline.
                if (line.size() + piece.size() + 1 > kHistoryMaxLineBytes) {
                    too_long = true;
                    line.clear();
                } else {
                    line.append(piece);
                }
            }
            // A line with no newline in this chunk carries on in `line` into the next read.
            if (nl == std::string_view::npos) break;
            finish_line(true);
            chunk.remove_prefix(nl + 1);
        }
    }
    // Bytes after the last newline make the line "cut short", unless it was already too long. A
    // file that ends with a newline adds no extra line.
    if (!line.empty() || too_long) finish_line(false);
    return true;
}

}  // namespace

History read_history(const std::filesystem::path& file) {
    History history;
    const std::filesystem::path dir = directory_of(file);
    const OwnedFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd) {
        // A missing directory gives an empty history with exists false and no error.
        if (errno != ENOENT) history.error = "cannot read " + file.string() + ": " + errno_text(errno);
        return history;
    }
    struct stat st{};
    if (::fstat(dir_fd.get(), &st) != 0 || !trusted_directory(st)) {
        history.error = untrusted_directory_text(dir);
        return history;
    }
    std::filesystem::path old = file;
    old += kHistoryOldSuffix;
    // The older generation is read first, so entries come in the order written. An error on it
    // stops before the current file is read.
    const bool had_old = read_file(dir_fd.get(), old, history);
    if (!history.error.empty()) return history;
    const bool had_file = read_file(dir_fd.get(), file, history);
    history.exists = had_old || had_file;
    return history;
}

// ---- Host facts -----------------------------------------------------------------

std::string read_boot_id(const std::filesystem::path& path) {
    const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return "";
    char buf[64] = {};
    // At most 63 bytes are read; the rest of the buffer stays zero.
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string id(buf, static_cast<std::size_t>(n));
    // Only the first line is kept, and trailing spaces are trimmed.
    if (const std::size_t nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
    while (!id.empty() && id.back() == ' ') id.pop_back();
    return id;
}

std::string new_run_id() {
    unsigned char b[16] = {};
    std::size_t got = 0;
    while (got < sizeof b) {
        // getrandom may return fewer bytes than asked, so the loop continues from `got` until all
        // 16 are filled.
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No random source: time and pid still make the id unique on this host.
            const uint64_t t = static_cast<uint64_t>(std::time(nullptr));
            const uint64_t p = static_cast<uint64_t>(::getpid());
            // The time fills bytes 0 to 7 and the pid bytes 8 to 15, replacing any random bytes
            // read before the failure.
            std::memcpy(b, &t, sizeof t);
            std::memcpy(b + 8, &p, sizeof p);
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // These set the version 4 nibble and the RFC 4122 variant bits. For example, 0xA7 becomes 0x47
    // and 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // That is 32 hex digits, 4 hyphens and the terminating NUL.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::string rfc3339_time(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm{};
    // A time that localtime_r cannot convert, or a strftime failure below, gives "".
    if (!::localtime_r(&t, &tm)) return "";
    char date[32];
    if (std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm) == 0) return "";
    // tm_gmtoff is in seconds east of UTC. For example, 3600 gives "+01:00" and -16200 gives
    // "-04:30". The % 100 keeps the hours to two digits, so the zone fits its buffer.
    const long off = tm.tm_gmtoff;
    const long abs_off = off < 0 ? -off : off;
    char zone[8];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', (abs_off / 3600) % 100, (abs_off / 60) % 60);
    return std::string(date) + zone;
}

std::string rfc3339_now() { return rfc3339_time(static_cast<int64_t>(std::time(nullptr))); }

std::optional<int64_t> rfc3339_seconds(std::string_view text) {
    Rfc3339Rules rules;
    rules.space_separator = true;
    return parse_rfc3339_time(text, rules);
}
