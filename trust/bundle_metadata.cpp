/*
 * Reads and judges the metadata in a bundle's trusted comment: space- or tab-separated key=value
 * words giving a serial, an expiry and an optional issue time. parse_bundle_metadata picks out
 * those three, checks them with parse_serial and parse_rfc3339, and judge_freshness weighs the
 * result against the clock and an accepted floor. Each refusal becomes a FreshnessFault with a
 * message, and freshness_fault_code maps each fault to a fixed text code.
 */
#include "trust/bundle_metadata.h"

#include <ctime>
#include <vector>

#include "common/rfc3339.h"

namespace trust {

namespace {

// Digits of a second's fraction a metadata time may carry: nanoseconds.
constexpr std::size_t kMaxFractionDigits = 9;

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::optional<uint64_t> parse_serial(std::string_view text) {
    // A leading zero is refused so that each serial has one spelling. At most 19 digits means
    // 9999999999999999999 at most, below 2^64, so the loop cannot overflow before the range check.
    if (text.empty() || text.size() > 19 || text[0] == '0') return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');  // 19 digits fit in 64 bits
    }
    if (v < 1 || v > kMaxBundleSerial) return std::nullopt;
    return v;
}

}  // namespace

// Fractions of a second are allowed up to nanoseconds; `utc_only` decides whether offsets other
// than Z are refused.
std::optional<int64_t> parse_rfc3339(std::string_view text, bool utc_only) {
    Rfc3339Rules rules;
    rules.utc_only = utc_only;
    rules.max_fraction_digits = kMaxFractionDigits;
    return parse_rfc3339_time(text, rules);
}

std::string rfc3339_utc(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    char out[32];
    // Gives "" when the time cannot be broken down or its text does not fit the 32-byte buffer.
    if (!gmtime_r(&t, &tm) || std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
    return out;
}

// Words without '=' and words with unknown keys are skipped, and a value keeps any later '='.
// Example: "note serial=42 expires=X" yields serial "42" and expires "X", and "note" is ignored.
// An empty value such as "serial=" is stored and then refused by its parser.
std::optional<BundleMetadata> parse_bundle_metadata(std::string_view comment, std::string& error) {
    std::optional<std::string_view> serial, expires, issued;
    std::size_t pos = 0;
    while (pos < comment.size()) {
        while (pos < comment.size() && is_space(comment[pos])) ++pos;
        const std::size_t start = pos;
        while (pos < comment.size() && !is_space(comment[pos])) ++pos;
        const std::string_view word = comment.substr(start, pos - start);
        const std::size_t eq = word.find('=');
        // An empty word appears after trailing spaces and is skipped.
        if (word.empty() || eq == std::string_view::npos) continue;
        const std::string_view key = word.substr(0, eq);
        std::optional<std::string_view>* slot = key == "serial"    ? &serial
                                                : key == "expires" ? &expires
                                                : key == "issued"  ? &issued
                                                                   : nullptr;
        if (!slot) continue;
        // A known key given twice is refused even when both values are equal, so no word silently
        // overrides another.
        if (*slot) {
            error = "the trusted comment gives \"" + std::string(key) + "\" twice";
            return std::nullopt;
        }
        *slot = word.substr(eq + 1);
    }
    BundleMetadata meta;
    if (!serial) {
        error = "the trusted comment has no serial=";
        return std::nullopt;
    }
    if (auto v = parse_serial(*serial)) {
        meta.serial = *v;
    } else {
        error = "the serial is not a decimal number from 1 to " + std::to_string(kMaxBundleSerial);
        return std::nullopt;
    }
    if (!expires) {
        error = "the trusted comment has no expires=";
        return std::nullopt;
    }
    // The expiry must be in UTC, while the issue time below may carry any offset.
    if (auto v = parse_rfc3339(*expires, true)) {
        meta.expires = *v;
        meta.expires_text = std::string(*expires);
    } else {
        error = "the expiry is not an RFC 3339 time in UTC (such as 2027-06-30T00:00:00Z)";
        return std::nullopt;
    }
    if (issued) {
        if (auto v = parse_rfc3339(*issued, false)) {
            meta.issued = *v;
            meta.issued_text = std::string(*issued);
        } else {
            error = "the issue time is not an RFC 3339 time";
            return std::nullopt;
        }
    }
    return meta;
}

const char* freshness_fault_code(FreshnessFault fault) {
    switch (fault) {
        case FreshnessFault::metadata_missing: return "bundle-metadata-missing";
        case FreshnessFault::expired: return "bundle-expired";
        case FreshnessFault::issued_in_future: return "bundle-issued-in-future";
        case FreshnessFault::rollback: return "bundle-rollback";
        case FreshnessFault::serial_reused: return "bundle-serial-reused";
    }
    // Reached only for a value outside the enum.
    return "bundle-metadata-missing";
}

namespace {

// An accepted entry without a key id adds nothing to the message.
std::string from_key(const AcceptedBundle& accepted) {
    return accepted.key_id.empty() ? std::string() : " from key " + accepted.key_id;
}

}  // namespace

std::optional<FreshnessFailure> judge_freshness(std::string_view trusted_comment, const Sha256& list_sha256,
                                                const AcceptedBundle* accepted, int64_t now, BundleMetadata& meta) {
    std::string error;
    std::optional<BundleMetadata> parsed = parse_bundle_metadata(trusted_comment, error);
    if (!parsed) return FreshnessFailure{FreshnessFault::metadata_missing, error};
    // `meta` is filled before the time checks, so a refused bundle still reports its serial and
    // times.
    meta = *parsed;
    // Expiring exactly at `now` already counts as expired.
    if (meta.expires <= now)
        return FreshnessFailure{FreshnessFault::expired,
                                "serial " + std::to_string(meta.serial) + " expired at " + meta.expires_text};
    // An issue time ahead of the clock is tolerated up to kMaxIssuedAheadSeconds; a bundle without
    // one skips this check.
    if (meta.issued && *meta.issued > now && *meta.issued - now > kMaxIssuedAheadSeconds)
        return FreshnessFailure{FreshnessFault::issued_in_future,
                                "serial " + std::to_string(meta.serial) + " is issued at " + meta.issued_text +
                                    ", more than " + std::to_string(kMaxIssuedAheadSeconds / 60) +
                                    " minutes ahead of this host's clock (" + rfc3339_utc(now) + ")"};
    if (!accepted) return std::nullopt;
    if (meta.serial < accepted->serial)
        return FreshnessFailure{FreshnessFault::rollback, "serial " + std::to_string(meta.serial) +
                                                              " is older than serial " +
                                                              std::to_string(accepted->serial) +
                                                              " already accepted on this host" + from_key(*accepted)};
    // An equal serial passes only with the same checksum list, which is the same bundle offered
    // again; a different list under the same serial is refused.
    if (meta.serial == accepted->serial && list_sha256 != accepted->list_sha256)
        return FreshnessFailure{FreshnessFault::serial_reused,
                                "serial " + std::to_string(meta.serial) + " was accepted on this host" +
                                    from_key(*accepted) + " with another checksum list (SHA-256 " +
                                    sha256_hex(accepted->list_sha256) + ", now " + sha256_hex(list_sha256) + ")"};
    return std::nullopt;
}

}  // namespace trust
