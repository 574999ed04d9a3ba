// What a bundle's signature says about the bundle itself: its serial, its
// expiry and when it was issued, carried as `key=value` words in the
// trusted comment of SHA256SUMS.minisig, and the decision whether a host
// may use it now, given the newest bundle it accepted from the same key.
//
//   trusted comment: timestamp:1765584000 serial=42 issued=2026-12-13T00:00:00Z expires=2027-03-13T00:00:00Z
//
// Words are separated by spaces or tabs; words without '=' (minisign's own
// "timestamp:..." and "file:...") and unknown keys are ignored. `serial`
// (1 to 2^63-1, decimal) and `expires` (RFC 3339 in UTC) are required;
// `issued` (RFC 3339, any zone) is optional; a key given twice makes the
// comment malformed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trust/minisign.h"
#include "trust/sha256sums.h"

namespace trust {

// How far ahead of the host's clock `issued` may lie (clock skew).
inline constexpr int64_t kMaxIssuedAheadSeconds = 5 * 60;
// qelvex-check warns when a bundle expires in less than this.
inline constexpr int64_t kExpiresSoonSeconds = 14 * 24 * 60 * 60;
// The largest serial: 2^63 - 1.
inline constexpr uint64_t kMaxBundleSerial = 0x7fffffffffffffffULL;

struct BundleMetadata {
    uint64_t serial = 0;
    int64_t expires = 0;  // seconds since the epoch
    std::string expires_text;
    std::optional<int64_t> issued;
    std::string issued_text;  // "" without `issued`
};

// Parses the trusted comment; nullopt and the reason on failure.
std::optional<BundleMetadata> parse_bundle_metadata(std::string_view comment, std::string& error);

// Seconds since the epoch of an RFC 3339 date-time
// ("2027-06-30T00:00:00Z", "2026-12-13T01:00:00.5+01:00"); with `utc_only`
// the zone must be "Z". nullopt for anything else, an impossible date
// (2027-02-30) included.
std::optional<int64_t> parse_rfc3339(std::string_view text, bool utc_only);
// "2027-06-30T00:00:00Z".
std::string rfc3339_utc(int64_t seconds);

// The newest bundle a host accepted (from one key, or from any: the host's
// highest serial, trust/accepted_bundles.h).
struct AcceptedBundle {
    uint64_t serial = 0;
    Sha256 list_sha256{};  // of the SHA256SUMS accepted with that serial
    std::string expires;   // its `expires`, as signed
    std::string key_id;    // the key it came from, for messages ("" unknown)
};

enum class FreshnessFault {
    metadata_missing,
    expired,
    issued_in_future,
    rollback,
    serial_reused,
};

// "bundle-metadata-missing", "bundle-expired", ...
const char* freshness_fault_code(FreshnessFault fault);

struct FreshnessFailure {
    FreshnessFault fault;
    std::string reason;
};

// The decision for a bundle with a good signature: its trusted comment, the
// SHA-256 of its SHA256SUMS, the bundle with the highest serial the host
// accepted from any trusted key (nullptr: none) and the time now. nullopt when it may be used,
// with `meta` filled in whenever the comment could be parsed.
std::optional<FreshnessFailure> judge_freshness(std::string_view trusted_comment, const Sha256& list_sha256,
                                                const AcceptedBundle* accepted, int64_t now, BundleMetadata& meta);

}  // namespace trust
