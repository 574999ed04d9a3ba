// The host's record of accepted bundles, /var/lib/qelvex/accepted-bundles.json:
// per publisher key, the highest serial the host accepted, the SHA-256 of
// the SHA256SUMS accepted with it and its expiry; and the bundle accepted
// last. qelvex reads and replaces it under a lock of its own, so that the
// serial recorded for a key never goes down, however many runs accept
// bundles at once.
//
//   {"v":1,"keys":{"5A1B...":{"serial":42,"sha256sums":"9f...","expires":"2027-03-13T00:00:00Z"}},
//    "last":{"key":"5A1B...","serial":42,"expires":"2027-03-13T00:00:00Z","accepted":"2026-12-13T04:00:00Z"}}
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

struct Acceptance {
    // The bundle is refused for what it is (rollback, expired, ...).
    std::optional<FreshnessFailure> refused;
    // The record could not be read, used or written: the bundle is refused.
    std::string record_error;
    bool first = false;    // no record existed: the first bundle of this host
    bool new_key = false;  // the record knew nothing of the signing key
    BundleMetadata meta;
};

// qelvex's acceptance of a bundle with a good signature: under the record's
// lock, judges it against the record and, when it may be used, records it.
Acceptance accept_bundle(const std::string& path, const KeyId& key, std::string_view trusted_comment,
                         const Sha256& list_sha256, int64_t now);

}  // namespace trust
