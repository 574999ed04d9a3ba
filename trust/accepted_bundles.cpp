/*
 * Keeps the host's record of accepted bundles: a JSON file and a lock file in one directory.
 * read_at opens the record relative to an already opened directory without following links, checks
 * that it is a regular file (with `strict`, also root's and not writable by group or others),
 * reads it within kMaxAcceptedBundlesBytes and parses it with parse_record. record_text is the
 * inverse of parse_record, and replace_at writes its output through replace_file_at. probe_record
 * checks the directory, the lock, the record and the free space without writing anything.
 * record_accepted_bundle takes an exclusive flock on the lock, reads and judges the record again,
 * and replaces it, all through the one directory descriptor.
 */
#include "trust/accepted_bundles.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/owned_fd.h"
#include "trust/file_hash.h"

namespace trust {

namespace {

using Json = nlohmann::ordered_json;

std::string errno_text(int err) { return std::strerror(err); }

struct PathParts {
    std::string dir, name;
};

// Splits at the last slash: "/a/b" gives {"/a", "b"}, "/x" gives {"/", "x"}, and a bare "name"
// gives {".", "name"}; a trailing slash leaves the name empty.
PathParts split(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Accepts only lowercase hex, two characters per digest byte, so uppercase digits are refused; the
// check of `len` confirms that sodium_hex2bin filled every byte of `out`.
bool hex_digest(const std::string& text, Sha256& out) {
    if (text.size() != 2 * kSha256Bytes) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    std::size_t len = 0;
    return sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr) == 0 &&
           len == out.size();
}

// Key ids take the opposite case from digests: only uppercase hex, two characters per key-id byte,
// so a lowercase id counts as damage.
bool key_id_ok(const std::string& text) {
    if (text.size() != 2 * kKeyIdBytes) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The JSON library may hold an integer as signed or unsigned, so a signed value is checked to be
// at least 1 before the cast; without that check, -1 would become a huge serial. Floats such as
// 42.0 fail is_number_integer, and every serial must fall in 1..kMaxBundleSerial.
bool get_serial(const Json& j, uint64_t& out) {
    auto it = j.find("serial");
    if (it == j.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned()) {
        out = it->get<uint64_t>();
    } else {
        const int64_t v = it->get<int64_t>();
        if (v < 1) return false;
        out = static_cast<uint64_t>(v);
    }
    return out >= 1 && out <= kMaxBundleSerial;
}

// Only a JSON string is taken, so an expiry written as a number counts as damage.
bool get_text(const Json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// The record's text into `out`; false and the reason when it is not one.
bool parse_record(const std::string& text, AcceptedBundles& out, std::string& error) {
    // Parsing with exceptions off yields a discarded value for bad JSON instead of throwing.
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error = "is not a JSON object";
        return false;
    }
    auto v = j.find("v");
    if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() != kAcceptedBundlesVersion) {
        error = "is not a record of version " + std::to_string(kAcceptedBundlesVersion);
        return false;
    }
    auto keys = j.find("keys");
    if (keys == j.end() || !keys->is_object()) {
        error = "has no \"keys\" object";
        return false;
    }
    // A single bad entry fails the whole record, so a partly damaged record is never used; on
    // failure `out` may already hold the entries parsed before the bad one. The expiry is checked
    // only as a string here, not as a time.
    for (auto it = keys->begin(); it != keys->end(); ++it) {
        AcceptedBundle b;
        std::string sums;
        if (!key_id_ok(it.key()) || !it.value().is_object() || !get_serial(it.value(), b.serial) ||
            !get_text(it.value(), "sha256sums", sums) || !hex_digest(sums, b.list_sha256) ||
            !get_text(it.value(), "expires", b.expires)) {
            // The key is cut to 32 characters so that a very long key cannot swell the message.
            error = "has a damaged entry for key \"" + it.key().substr(0, 32) + "\"";
            return false;
        }
        out.by_key[it.key()] = b;
    }
    // "last" is optional: absent or null leaves out.last empty, but any other value must be a
    // complete, well-formed entry.
    if (auto last = j.find("last"); last != j.end() && !last->is_null()) {
        LastAcceptedBundle l;
        if (!last->is_object() || !get_text(*last, "key", l.key_id) || !key_id_ok(l.key_id) ||
            !get_serial(*last, l.serial) || !get_text(*last, "expires", l.expires) ||
            !get_text(*last, "accepted", l.accepted)) {
            error = "has a damaged \"last\" entry";
            return false;
        }
        out.last = l;
    }
    return true;
}

// by_key is a std::map and the JSON is ordered, so keys come out sorted and the same record always
// gives the same text. An entry's key_id is not written, because the map key carries it. The
// replace handler keeps dump from throwing on invalid UTF-8 in the strings.
std::string record_text(const AcceptedBundles& rec) {
    Json keys = Json::object();
    for (const auto& [id, b] : rec.by_key)
        keys[id] = Json{{"serial", b.serial}, {"sha256sums", sha256_hex(b.list_sha256)}, {"expires", b.expires}};
    Json j{{"v", kAcceptedBundlesVersion}, {"keys", keys}};
    if (rec.last)
        j["last"] = Json{{"key", rec.last->key_id},
                         {"serial", rec.last->serial},
                         {"expires", rec.last->expires},
                         {"accepted", rec.last->accepted}};
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Reads the record beneath the open directory `dir_fd`.
RecordRead read_at(int dir_fd, const std::string& name, bool strict, AcceptedBundles& out, std::string& error) {
    // O_NOFOLLOW makes a link fail with ELOOP, reported below. O_NONBLOCK keeps a FIFO in the
    // file's place from blocking the open; fstat then refuses it as not a regular file.
    OwnedFd fd(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        if (err == ENOENT) return RecordRead::missing;
        error = err == ELOOP ? "is a symbolic link" : "cannot be opened (" + errno_text(err) + ")";
        return RecordRead::unusable;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "is not a regular file";
        return RecordRead::unusable;
    }
    // Only strict reads require root ownership and no group or other write bits; a lax read
    // accepts any owner.
    if (strict && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        error = "is not owned by root and closed to others";
        return RecordRead::unusable;
    }
    std::string text;
    // The size bound is enforced by read_small_file, so an oversized file is unusable rather than
    // read whole.
    if (!read_small_file(fd.get(), kMaxAcceptedBundlesBytes, text, error)) return RecordRead::unusable;
    if (!parse_record(text, out, error)) return RecordRead::unusable;
    return RecordRead::ok;
}

// Replaces the record beneath `dir_fd` (the directory `dir`) whole: a new
// file, synced, renamed over it, the directory synced. "" or what went wrong.
std::string replace_at(int dir_fd, const std::string& dir, const std::string& name, const AcceptedBundles& rec) {
    using Step = ReplaceFailure::Step;
    const std::string text = record_text(rec);
    ReplaceOptions options;
    // The replacement is created mode 0600, the form the strict read expects once it is root's.
    options.mode = 0600;
    const std::optional<ReplaceFailure> failed =
        replace_file_at(dir_fd, dir, name, options, [&](int fd) { return write_all(fd, text); });
    if (!failed) return "";
    const std::string why = " (" + errno_text(failed->error) + ")";
    // Collapses replace_file_at's steps into the messages a user sees; the temporary file is named
    // only when writing it failed.
    switch (failed->step) {
    case Step::OpenDirectory:
    case Step::Create: return "cannot create a new file beside it" + why;
    case Step::Mode:
    case Step::Write:
    case Step::Sync:
    case Step::Close: return "cannot write " + failed->temporary + why;
    case Step::Rename: return "cannot be replaced" + why;
    case Step::SyncDirectory: return "its directory cannot be synced" + why;
    }
    // Reached only for a step value outside those listed above.
    return "cannot be replaced" + why;
}

// The record's directory must be root's and closed to others: "" or why not.
std::string directory_problem(int dir_fd) {
    struct stat st {};
    // The check runs on the opened descriptor, so it covers the same directory that later openat
    // calls use.
    if (fstat(dir_fd, &st) != 0) return "its directory cannot be examined (" + errno_text(errno) + ")";
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "its directory is not owned by root and closed to others";
    return "";
}

// The lock beside the record, opened for writing (created when missing): a
// read-only file system, a directory or a link in its place show here.
OwnedFd open_lock(int dir_fd, std::string& error) {
    const std::string name = std::string("its lock ") + kAcceptedBundlesLockName;
    // Creating the lock writes to the directory, so a read-only file system shows here as EROFS
    // before the record is ever touched.
    OwnedFd lock(openat(dir_fd, kAcceptedBundlesLockName,
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!lock) {
        const int err = errno;
        if (err == ELOOP)
            error = name + " is a symbolic link";
        else if (err == EISDIR)
            error = name + " is a directory, not a file";
        else
            error = name + " cannot be opened for writing (" + errno_text(err) + ")";
        // Building the message may change errno, and callers such as probe_record test errno for
        // EACCES afterwards, so the open's error is put back.
        errno = err;
        return lock;
    }
    struct stat st {};
    if (fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = name + " is not a regular file";
        // A fixed errno keeps callers from reading a stale EACCES when the lock exists but is not
        // a regular file.
        errno = EINVAL;
        return OwnedFd();
    }
    return lock;
}

// Room for a new record beside the old one on the directory's file system:
// "" or why there is none.
std::string room_problem(int dir_fd, const std::string& name) {
    // If statvfs fails, no judgement is made, and a real lack of space shows when the record is
    // replaced. Worked example: an old record of 1000 bytes with 4096-byte blocks needs (1000 +
    // 4096 + 4095) / 4096 = 2 free blocks. A missing record counts as size 0.
    struct statvfs vfs {};
    if (fstatvfs(dir_fd, &vfs) != 0) return "";  // not known: the replacement will tell
    struct stat st {};
    const std::size_t old_size =
        fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    const unsigned long long block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    // Guards the division below when the file system reports no block size.
    if (block == 0) return "";
    const unsigned long long needed = (old_size + kRecordGrowthBytes + block - 1) / block;
    const bool root = geteuid() == 0;
    // Root may use the blocks and inodes reserved for it, so root's counts include them and other
    // users' counts do not. f_files == 0 means no inode count is reported, and the inode check is
    // skipped.
    const unsigned long long free_blocks = root ? vfs.f_bfree : vfs.f_bavail;
    const unsigned long long free_inodes = root ? vfs.f_ffree : vfs.f_favail;
    if (free_blocks < needed || (vfs.f_files != 0 && free_inodes == 0))
        return "its file system has no room for a new record beside the old one (" + errno_text(ENOSPC) + ")";
    return "";
}

}  // namespace

std::string record_reset_hint(const std::string& path) {
    return "remove it as root (rm " + path + ") and the next good bundle is accepted as the first";
}

RecordRead read_accepted_bundles(const std::string& path, bool strict, AcceptedBundles& out, std::string& error) {
    const PathParts parts = split(path);
    OwnedFd dir(open(parts.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        // A missing directory means no record at all, the same as a missing file.
        if (errno == ENOENT) return RecordRead::missing;
        error = "its directory cannot be opened (" + errno_text(errno) + ")";
        return RecordRead::unusable;
    }
    return read_at(dir.get(), parts.name, strict, out, error);
}

// Keeps the highest serial and prefers, on a tie, the entry whose list matches the candidate.
// Example: A=42 with list L, B=42 with list M, candidate list M: A is taken first, then B replaces
// it as the same bundle again. Without this preference, judge_freshness would compare against A
// and refuse a re-offered bundle as serial_reused.
std::optional<AcceptedBundle> host_serial(const AcceptedBundles& record, const Sha256& list_sha256) {
    std::optional<AcceptedBundle> best;
    for (const auto& [id, b] : record.by_key) {
        const bool higher = !best || b.serial > best->serial;
        const bool same_again = best && b.serial == best->serial && b.list_sha256 == list_sha256;
        if (higher || same_again) {
            best = b;
            best->key_id = id;
        }
    }
    return best;
}

Judgement judge_bundle(const AcceptedBundles& record, const KeyId& key, std::string_view trusted_comment,
                       const Sha256& list_sha256, int64_t now) {
    Judgement j;
    j.first = record.by_key.empty();
    // `first` and `new_key` come from the record alone, before any freshness check, so they are
    // set even for a refused bundle.
    j.new_key = record.by_key.find(key_id_text(key)) == record.by_key.end();
    const std::optional<AcceptedBundle> floor = host_serial(record, list_sha256);
    // With an empty record there is no floor, so only the expiry and issue time are checked;
    // `meta` is filled only when the metadata parses.
    j.refused = judge_freshness(trusted_comment, list_sha256, floor ? &*floor : nullptr, now, j.meta);
    return j;
}

RecordProbe probe_record(const std::string& path) {
    RecordProbe p;
    auto unusable = [&](std::string why) {
        p.read = RecordRead::unusable;
        p.error = std::move(why);
        return p;
    };
    const PathParts parts = split(path);
    OwnedFd dir(open(parts.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        // A missing directory leaves read as missing with no error: a host without a record.
        if (errno == ENOENT) return p;
        // A non-root user cannot see inside a directory closed to others, so its state is reported
        // as unknown rather than unusable.
        if (errno == EACCES && geteuid() != 0) {
            p.unprobed = true;
            p.error = "its directory cannot be opened (" + errno_text(EACCES) + ")";
            return p;
        }
        return unusable(errno == ELOOP || errno == ENOTDIR ? "its directory is a symbolic link or not a directory"
                                                           : "its directory cannot be opened (" + errno_text(errno) + ")");
    }
    if (std::string why = directory_problem(dir.get()); !why.empty()) return unusable(why);
    std::string why;
    OwnedFd lock = open_lock(dir.get(), why);
    if (!lock) {
        if (errno == EACCES && geteuid() != 0) {
            // Not root: the record is still judged against when this user
            // may read it.
            p.unprobed = true;
            p.error = why;
            std::string unread;
            // read_at may leave partial entries in p.record before it fails, so the record is
            // cleared unless the read was ok.
            if (read_at(dir.get(), parts.name, true, p.record, unread) != RecordRead::ok) p.record = AcceptedBundles{};
            return p;
        }
        return unusable(why);
    }
    const RecordRead read = read_at(dir.get(), parts.name, true, p.record, why);
    if (read == RecordRead::unusable) {
        // Only a damaged record file is resettable; problems with the directory, the lock or space
        // are not solved by removing the file.
        p.resettable = true;
        return unusable(why);
    }
    p.read = read;
    if (std::string full = room_problem(dir.get(), parts.name); !full.empty()) {
        // When space is short, the record is cleared so that an unusable probe never carries a
        // record alongside it.
        p.record = AcceptedBundles{};
        return unusable(full);
    }
    return p;
}

Acceptance record_accepted_bundle(const std::string& path, const KeyId& key, std::string_view trusted_comment,
                                  const Sha256& list_sha256, int64_t now) {
    Acceptance result;
    const PathParts parts = split(path);
    // The directory, as the run history has it: created mode 0700, root's,
    // closed to others.
    if (mkdir(parts.dir.c_str(), 0700) != 0 && errno != EEXIST) {
        result.record_error = "its directory cannot be created (" + errno_text(errno) + ")";
        return result;
    }
    OwnedFd dir(open(parts.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        result.record_error = "its directory cannot be opened (" + errno_text(errno) + ")";
        return result;
    }
    if (std::string why = directory_problem(dir.get()); !why.empty()) {
        result.record_error = why;
        return result;
    }
    OwnedFd lock = open_lock(dir.get(), result.record_error);
    if (!lock) return result;
    // The lock is retried after signal interruptions. It is held until `lock` is destroyed on
    // return, so the read, the judgement and the replacement below happen as one step against
    // other runs.
    while (flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            result.record_error = std::string("its lock cannot be taken (") + errno_text(errno) + ")";
            return result;
        }
    }
    AcceptedBundles rec;
    std::string error;
    // A missing record reads as empty, so the bundle is judged as the host's first.
    if (read_at(dir.get(), parts.name, true, rec, error) == RecordRead::unusable) {
        result.record_error = error + "; " + record_reset_hint(path);
        return result;
    }
    Judgement& j = result.judgement;
    j = judge_bundle(rec, key, trusted_comment, list_sha256, now);
    // A refused bundle returns with an empty record_error; judgement.refused carries the reason,
    // and the record is left unchanged.
    if (j.refused) return result;

    // Never lower what is recorded: only a higher serial (or the first of
    // the key) replaces the key's entry.
    const std::string id = key_id_text(key);
    auto known = rec.by_key.find(id);
    // judge_bundle has already refused any serial below the host's, so a key's entry changes only
    // on a strictly higher serial. Accepting the same bundle again leaves its entry untouched.
    if (known == rec.by_key.end() || j.meta.serial > known->second.serial)
        rec.by_key[id] = AcceptedBundle{j.meta.serial, list_sha256, j.meta.expires_text, ""};
    // `last` is rewritten on every acceptance, including the same bundle again, so its accepted
    // time is the latest run's.
    rec.last = LastAcceptedBundle{id, j.meta.serial, j.meta.expires_text, rfc3339_utc(now)};
    // An empty result means the record was replaced; any other text means the caller must not
    // write.
    result.record_error = replace_at(dir.get(), parts.dir, parts.name, rec);
    return result;
}

}  // namespace trust
