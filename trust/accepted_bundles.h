// The host's record of accepted bundles, /var/lib/qelvex/accepted-bundles.json:
// per publisher key, the highest serial the host accepted from it, the
// SHA-256 of the SHA256SUMS accepted with it and its expiry; and the bundle
// accepted last.
//
//   {"v":1,"keys":{"5A1B...":{"serial":42,"sha256sums":"9f...","expires":"2027-03-13T00:00:00Z"}},
//    "last":{"key":"5A1B...","serial":42,"expires":"2027-03-13T00:00:00Z","accepted":"2026-12-13T04:00:00Z"}}
//
// Serials belong to the host, not to a key: a bundle of any trusted key is
// judged against the highest serial of all entries (the host's serial), so
// that a new key continues the serials of the one it replaces and the old
// key's bundles cannot come back after the new key's. The per-key entries
// stay for messages and for the status. A record written before serials
// were the host's has the same form and is read the same way: its host
// serial is the highest of its keys' serials. (A host whose new key once
// restarted below the old key's serial therefore refuses that new key's
// bundles as rolled back until one is signed above the old key's serial.)
//
// Only a flashing run raises the record, right before its first write
// (record_accepted_bundle); every mode, and qelvex-check, judges a bundle
// against it without writing it (judge_bundle) and asks whether the run
// could replace it (probe_record). The record is read and replaced under a
// lock of its own, so that the host's serial never goes down, however many
// runs accept bundles at once.
//
// The file is root's, mode 0600, never a link, and replaced whole (a new
// file renamed over it, the directory synced). One that exists but cannot
// be read or used refuses every signed bundle until an administrator
// removes it; the next bundle is then accepted as the first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "trust/bundle_metadata.h"
#include "trust/minisign.h"

namespace trust {

inline constexpr const char* kAcceptedBundlesPath = "/var/lib/qelvex/accepted-bundles.json";
// Beside it: the lock held while the record is read, judged and replaced.
inline constexpr const char* kAcceptedBundlesLockName = "accepted-bundles.lock";
inline constexpr std::size_t kMaxAcceptedBundlesBytes = 1024 * 1024;
inline constexpr int kAcceptedBundlesVersion = 1;

struct LastAcceptedBundle {
    std::string key_id;  // key_id_text
    uint64_t serial = 0;
    std::string expires;
    std::string accepted;  // when, RFC 3339 in UTC
};

struct AcceptedBundles {
    std::map<std::string, AcceptedBundle> by_key;  // by key_id_text
    std::optional<LastAcceptedBundle> last;
};

enum class RecordRead { missing, ok, unusable };

// Reads the record at `path`. With `strict` (what qelvex requires) the file
// must also be owned by root and closed to writes of group and others.
// unusable: `error` says why.
RecordRead read_accepted_bundles(const std::string& path, bool strict, AcceptedBundles& out, std::string& error);

// How to get past an unusable record, for messages.
std::string record_reset_hint(const std::string& path);

// The highest serial the host accepted from any key, with its list's
// SHA-256 and its key; on a tie the entry whose list is `list_sha256` (the
// same bundle again). nullopt for an empty record.
std::optional<AcceptedBundle> host_serial(const AcceptedBundles& record, const Sha256& list_sha256);

// What the record says of a bundle with a good signature.
struct Judgement {
    // The bundle is refused for what it is (rollback, expired, ...).
    std::optional<FreshnessFailure> refused;
    bool first = false;    // the record holds no bundle: the first of this host
    bool new_key = false;  // the record knew nothing of the signing key
    BundleMetadata meta;
};

// The one judgement of a bundle against a record, read-only.
Judgement judge_bundle(const AcceptedBundles& record, const KeyId& key, std::string_view trusted_comment,
                       const Sha256& list_sha256, int64_t now);

// Whether a flashing run could read and replace the record now, found
// without writing it.
struct RecordProbe {
    RecordRead read = RecordRead::missing;
    AcceptedBundles record;  // read == ok
    // read == unusable: why, with the system's cause (EROFS, ENOSPC, ...).
    std::string error;
    // The record file itself is damaged: removing it is the way out
    // (record_reset_hint).
    bool resettable = false;
    // Not root: the lock cannot be opened for writing by this user, so the
    // record's usability for a flashing run is not known (qelvex-check).
    bool unprobed = false;
};

// The room a replacement of the record needs beside the old one, beyond
// the old one's size, when its file system is judged full.
inline constexpr std::size_t kRecordGrowthBytes = 4096;

// Looks, without writing the record, at what replacing it takes: the
// directory (not a link, root's, closed to group and others), its lock
// (opened for writing, created when missing, a regular file: this is where
// a read-only file system shows), the record (read as qelvex reads it) and
// room on its file system (statvfs: the blocks of the old record plus
// kRecordGrowthBytes and one inode free, those kept for root included). A
// missing directory is a host without a record: its first bundle is
// recorded into a new one.
RecordProbe probe_record(const std::string& path);

struct Acceptance {
    Judgement judgement;
    // The record could not be read, used or written: the bundle is refused
    // and nothing is recorded.
    std::string record_error;
};

// Records a bundle a flashing run is about to write from: under the
// record's lock, judges it again against the record (judge_bundle) and,
// when it may be used, raises the record (never lowers it). Refused or not
// recordable: the run must not write.
Acceptance record_accepted_bundle(const std::string& path, const KeyId& key, std::string_view trusted_comment,
                                  const Sha256& list_sha256, int64_t now);

}  // namespace trust
