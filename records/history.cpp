#include "records/history.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

// Fields in the order they are listed, so that a line reads from its kind on.
using Json = nlohmann::ordered_json;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// A text cut to kHistoryMaxText bytes, without splitting a UTF-8 sequence,
// with invalid UTF-8 replaced (dump() below replaces it too; cutting first
// keeps every record small).
std::string bounded(std::string_view text) {
    if (text.size() <= kHistoryMaxText) return std::string(text);
    std::size_t n = kHistoryMaxText;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return std::string(text.substr(0, n));
}

Json opt(const std::optional<std::string>& text) { return text ? Json(bounded(*text)) : Json(nullptr); }

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json run_fields(const RunRecord& run, const char* kind) {
    return Json{{"record", kind},           {"v", kHistoryRecordVersion}, {"run_id", bounded(run.run_id)},
                {"start", bounded(run.start)}, {"boot_id", bounded(run.boot_id)}, {"mode", bounded(run.mode)},
                {"version", bounded(run.version)}, {"cwd", bounded(run.cwd)}};
}

}  // namespace

std::filesystem::path default_history_path() { return std::filesystem::path(kHistoryDir) / kHistoryFileName; }

const char* result_name(AdapterResult result) { return kAdapterResultNames[static_cast<std::size_t>(result)]; }

std::optional<AdapterResult> result_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kAdapterResultNames.size(); ++i)
        if (name == kAdapterResultNames[i]) return static_cast<AdapterResult>(i);
    return std::nullopt;
}

std::string run_start_line(const RunRecord& run) { return dump(run_fields(run, "run-start")); }

std::string run_end_line(const RunRecord& run) {
    Json j = run_fields(run, "run");
    j["end"] = opt(run.end);
    j["exit_status"] = run.exit_status ? Json(*run.exit_status) : Json(nullptr);
    j["stop_reason"] = opt(run.stop_reason);
    Json counts = Json::object();
    for (std::size_t i = 0; i < kAdapterResultNames.size(); ++i) counts[kAdapterResultNames[i]] = run.adapters[i];
    j["adapters"] = counts;
    return dump(j);
}

std::string adapter_line(const AdapterRecord& a) {
    Json images = Json::array();
    for (std::size_t i = 0; i < a.images.size() && i < kHistoryMaxImages; ++i)
        images.push_back({{"name", bounded(a.images[i].name)}, {"sha256", opt(a.images[i].sha256)}});
    Json status = Json::array();
    for (std::size_t i = 0; i < a.tool_status.size() && i < kHistoryMaxToolStatus; ++i) status.push_back(a.tool_status[i]);
    Json j{{"record", "adapter"},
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
    return dump(j);
}

// ---- Appending -----------------------------------------------------------------

HistoryAppender::HistoryAppender(std::filesystem::path file) : file_(std::move(file)) {}

HistoryAppender::~HistoryAppender() { close_all(); }

void HistoryAppender::close_all() {
    if (fd_ >= 0) ::close(fd_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
    fd_ = dir_fd_ = -1;
}

std::string HistoryAppender::open() {
    close_all();
    const std::filesystem::path dir = file_.parent_path().empty() ? "." : file_.parent_path();
    if (::mkdir(dir.c_str(), 0700) == 0) {
        dir_changed_ = true;
    } else if (errno != EEXIST) {
        return "cannot create the history directory " + dir.string() + ": " + errno_text(errno);
    }
    dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd_ < 0) {
        const int err = errno;
        return "cannot open the history directory " + dir.string() + ": " + errno_text(err);
    }
    struct stat st{};
    if (::fstat(dir_fd_, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close_all();
        return "the history directory " + dir.string() + " is not a directory owned by root and closed to others";
    }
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
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
        close_all();
        return "the history file " + file_.string() + " is not a regular file owned by root; not used";
    }
    if (st.st_size == 0) dir_changed_ = true;
    // A last line cut short (a write that failed and could not be cut off,
    // a full disk) must not swallow the next record: end it first.
    char last = '\n';
    if (st.st_size > 0 && ::pread(fd_, &last, 1, st.st_size - 1) == 1 && last != '\n' && ::write(fd_, "\n", 1) != 1) {
        const int err = errno;
        close_all();
        return "cannot end the last line of the history file " + file_.string() + ": " + errno_text(err);
    }
    return "";
}

std::string HistoryAppender::append(std::string_view line) {
    if (fd_ < 0) return "";
    std::string record(line);
    record += '\n';
    if (record.size() > kHistoryMaxLineBytes) return "a history record of " + std::to_string(record.size()) + " bytes is over the limit";

    struct stat st{};
    if (::fstat(fd_, &st) != 0) return "cannot stat the history file " + file_.string() + ": " + errno_text(errno);
    if (st.st_size > 0 && static_cast<std::size_t>(st.st_size) + record.size() > kHistoryMaxBytes) {
        ::fsync(fd_);
        const std::string name = file_.filename().string();
        const std::string old = name + kHistoryOldSuffix;
        if (::renameat(dir_fd_, name.c_str(), dir_fd_, old.c_str()) != 0) {
            return "cannot rename the history file " + file_.string() + " to " + old + ": " + errno_text(errno);
        }
        dir_changed_ = true;
        if (std::string failed = reopen_file(); !failed.empty()) return failed;
        if (::fstat(fd_, &st) != 0) return "cannot stat the history file " + file_.string() + ": " + errno_text(errno);
    }

    const ssize_t n = ::write(fd_, record.data(), record.size());
    if (n == static_cast<ssize_t>(record.size())) return "";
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
    if (dir_changed_) {
        ::fsync(dir_fd_);
        dir_changed_ = false;
    }
    return "";
}

// ---- Reading -------------------------------------------------------------------

namespace {

// Field readers: false when the field is missing or of another type.
bool get_text(const Json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}
bool get_opt_text(const Json& j, const char* key, std::optional<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        out.reset();
        return true;
    }
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}
bool get_int(const Json& j, const char* key, std::optional<int>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        out.reset();
        return true;
    }
    if (!it->is_number_integer()) return false;
    const auto v = it->get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

bool read_run(const Json& j, RunRecord& run, bool end) {
    if (!get_text(j, "run_id", run.run_id) || !get_text(j, "start", run.start) ||
        !get_text(j, "boot_id", run.boot_id) || !get_text(j, "mode", run.mode) ||
        !get_text(j, "version", run.version) || !get_text(j, "cwd", run.cwd))
        return false;
    if (!end) return true;
    if (!get_opt_text(j, "end", run.end) || !get_int(j, "exit_status", run.exit_status) ||
        !get_opt_text(j, "stop_reason", run.stop_reason))
        return false;
    auto counts = j.find("adapters");
    if (counts != j.end() && counts->is_object()) {
        for (std::size_t i = 0; i < kAdapterResultNames.size(); ++i) {
            std::optional<int> n;
            if (!get_int(*counts, kAdapterResultNames[i], n)) return false;
            run.adapters[i] = n.value_or(0);
        }
    }
    return true;
}

bool read_adapter(const Json& j, AdapterRecord& a) {
    std::string result;
    if (!get_text(j, "run_id", a.run_id) || !get_text(j, "time", a.time) || !get_text(j, "boot_id", a.boot_id) ||
        !get_text(j, "address", a.address) || !get_text(j, "result", result) || !get_opt_text(j, "product", a.product) ||
        !get_opt_text(j, "running_version", a.running_version) ||
        !get_opt_text(j, "offered_version", a.offered_version) ||
        !get_opt_text(j, "chosen_version", a.chosen_version))
        return false;
    const auto r = result_from_name(result);
    if (!r) return false;
    a.result = *r;
    std::optional<std::string> reason;
    if (!get_opt_text(j, "reason", reason)) return false;
    a.reason = reason.value_or("");
    if (auto ids = j.find("ids"); ids != j.end() && ids->is_object()) {
        if (!get_opt_text(*ids, "vendor", a.vendor) || !get_opt_text(*ids, "device", a.device) ||
            !get_opt_text(*ids, "subsystem_vendor", a.subsystem_vendor) ||
            !get_opt_text(*ids, "subsystem_device", a.subsystem_device) ||
            !get_opt_text(*ids, "device_type", a.device_type))
            return false;
    }
    if (auto images = j.find("images"); images != j.end()) {
        if (!images->is_array()) return false;
        for (const Json& image : *images) {
            if (!image.is_object() || a.images.size() >= kHistoryMaxImages) return false;
            ImageRecord rec;
            if (!get_text(image, "name", rec.name) || !get_opt_text(image, "sha256", rec.sha256)) return false;
            a.images.push_back(std::move(rec));
        }
    }
    if (auto status = j.find("tool_status"); status != j.end()) {
        if (!status->is_array()) return false;
        for (const Json& s : *status) {
            if (!s.is_number_integer() || a.tool_status.size() >= kHistoryMaxToolStatus) return false;
            const auto v = s.get<int64_t>();
            if (v < INT32_MIN || v > INT32_MAX) return false;
            a.tool_status.push_back(static_cast<int>(v));
        }
    }
    return true;
}

// One line into an entry; the reason it is damaged otherwise.
std::string read_line(const std::string& line, HistoryEntry& entry) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded()) return "not JSON";
    if (!j.is_object()) return "not a JSON object";
    std::string kind;
    if (!get_text(j, "record", kind)) return "no record kind";
    bool ok = false;
    if (kind == "run-start") {
        entry.kind = HistoryEntry::Kind::RunStart;
        ok = read_run(j, entry.run, false);
    } else if (kind == "run") {
        entry.kind = HistoryEntry::Kind::RunEnd;
        ok = read_run(j, entry.run, true);
    } else if (kind == "adapter") {
        entry.kind = HistoryEntry::Kind::Adapter;
        ok = read_adapter(j, entry.adapter);
    } else {
        return "unknown record kind";
    }
    return ok ? "" : "a field is missing or of the wrong type";
}

struct File {
    explicit File(FILE* f) : f(f) {}
    ~File() {
        if (f) std::fclose(f);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    FILE* f;
};

// Reads one file into `history`; false when it is missing.
bool read_file(const std::filesystem::path& path, History& history) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        history.error = "cannot read " + path.string() + ": " + errno_text(errno);
        return true;
    }
    File file(::fdopen(fd, "r"));
    if (!file.f) {
        ::close(fd);
        history.error = "cannot read " + path.string() + ": " + errno_text(errno);
        return true;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        history.error = "cannot read " + path.string() + ": not a regular file";
        return true;
    }
    history.files_read.push_back(path.string());

    // Lines are taken in chunks, so that an endless line costs no more than
    // kHistoryMaxLineBytes of memory.
    std::string line;
    bool too_long = false;
    long number = 0;
    char buf[8192];
    auto finish_line = [&](bool had_newline) {
        ++number;
        HistoryEntry entry;
        std::string why;
        if (too_long)
            why = "longer than " + std::to_string(kHistoryMaxLineBytes) + " bytes";
        else if (!had_newline)
            why = "cut short (no newline at the end)";
        else
            why = read_line(line, entry);
        if (why.empty())
            history.entries.push_back(std::move(entry));
        else
            history.damaged.push_back({path.string(), number, why});
        line.clear();
        too_long = false;
    };
    while (std::fgets(buf, sizeof buf, file.f)) {
        const std::size_t len = std::strlen(buf);
        const bool newline = len > 0 && buf[len - 1] == '\n';
        if (!too_long) {
            line.append(buf, newline ? len - 1 : len);
            if (line.size() + 1 > kHistoryMaxLineBytes) {
                too_long = true;
                line.clear();
            }
        }
        if (newline) finish_line(true);
    }
    if (std::ferror(file.f)) history.error = "cannot read " + path.string() + ": " + errno_text(errno);
    if (!line.empty() || too_long) finish_line(false);
    return true;
}

}  // namespace

History read_history(const std::filesystem::path& file) {
    History history;
    std::filesystem::path old = file;
    old += kHistoryOldSuffix;
    const bool had_old = read_file(old, history);
    if (!history.error.empty()) return history;
    const bool had_file = read_file(file, history);
    history.exists = had_old || had_file;
    return history;
}

// ---- Host facts -----------------------------------------------------------------

std::string read_boot_id(const std::filesystem::path& path) {
    File file(std::fopen(path.c_str(), "re"));
    if (!file.f) return "";
    char buf[64] = {};
    if (!std::fgets(buf, sizeof buf, file.f)) return "";
    std::string id(buf);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

std::string new_run_id() {
    unsigned char b[16] = {};
    std::size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No random source: time and pid still make the id unique on this host.
            const uint64_t t = static_cast<uint64_t>(std::time(nullptr));
            const uint64_t p = static_cast<uint64_t>(::getpid());
            std::memcpy(b, &t, sizeof t);
            std::memcpy(b + 8, &p, sizeof p);
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::string rfc3339_time(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm{};
    if (!::localtime_r(&t, &tm)) return "";
    char date[32];
    if (std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm) == 0) return "";
    const long off = tm.tm_gmtoff;
    const long abs_off = off < 0 ? -off : off;
    char zone[8];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', (abs_off / 3600) % 100, (abs_off / 60) % 60);
    return std::string(date) + zone;
}

std::string rfc3339_now() { return rfc3339_time(static_cast<int64_t>(std::time(nullptr))); }

std::optional<int64_t> rfc3339_seconds(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
    auto digits = [&](std::size_t pos, std::size_t n, int& out) {
        if (pos + n > text.size()) return false;
        out = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    int year, mon, day, hour, min, sec;
    if (!digits(0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(5, 2, mon) || text[7] != '-' ||
        !digits(8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(11, 2, hour) ||
        text[13] != ':' || !digits(14, 2, min) || text[16] != ':' || !digits(17, 2, sec))
        return std::nullopt;
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return std::nullopt;
    std::size_t pos = 19;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t first = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == first) return std::nullopt;
    }
    long offset = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int oh, om;
        if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offset = (oh * 3600L + om * 60L) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    struct tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return static_cast<int64_t>(::timegm(&tm)) - offset;
}
