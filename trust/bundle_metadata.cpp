#include "trust/bundle_metadata.h"

#include <ctime>
#include <vector>

namespace trust {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

bool days_in_month_ok(int year, int mon, int day) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day >= 1 && day <= days[mon - 1] + (mon == 2 && leap ? 1 : 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date (no time zone, no
// library state: the same on every host).
int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::optional<uint64_t> parse_serial(std::string_view text) {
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

std::optional<int64_t> parse_rfc3339(std::string_view text, bool utc_only) {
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
    if (text.size() < 20 || !digits(0, 4, year) || text[4] != '-' || !digits(5, 2, mon) || text[7] != '-' ||
        !digits(8, 2, day) || (text[10] != 'T' && text[10] != 't') || !digits(11, 2, hour) || text[13] != ':' ||
        !digits(14, 2, min) || text[16] != ':' || !digits(17, 2, sec))
        return std::nullopt;
    if (mon < 1 || mon > 12 || !days_in_month_ok(year, mon, day) || hour > 23 || min > 59 || sec > 60)
        return std::nullopt;
    std::size_t pos = 19;
    if (text[pos] == '.') {
        const std::size_t first = ++pos;
        while (pos < text.size() && pos - first < 9 && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == first) return std::nullopt;
    }
    int64_t offset = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (!utc_only && pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int oh, om;
        if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    return days_from_civil(year, mon, day) * 86400 + hour * 3600 + min * 60 + sec - offset;
}

std::string rfc3339_utc(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    char out[32];
    if (!gmtime_r(&t, &tm) || std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
    return out;
}

std::optional<BundleMetadata> parse_bundle_metadata(std::string_view comment, std::string& error) {
    std::optional<std::string_view> serial, expires, issued;
    std::size_t pos = 0;
    while (pos < comment.size()) {
        while (pos < comment.size() && is_space(comment[pos])) ++pos;
        const std::size_t start = pos;
        while (pos < comment.size() && !is_space(comment[pos])) ++pos;
        const std::string_view word = comment.substr(start, pos - start);
        const std::size_t eq = word.find('=');
        if (word.empty() || eq == std::string_view::npos) continue;
        const std::string_view key = word.substr(0, eq);
        std::optional<std::string_view>* slot = key == "serial"    ? &serial
                                                : key == "expires" ? &expires
                                                : key == "issued"  ? &issued
                                                                   : nullptr;
        if (!slot) continue;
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
    return "bundle-metadata-missing";
}

std::optional<FreshnessFailure> judge_freshness(std::string_view trusted_comment, const Sha256& list_sha256,
                                                const AcceptedBundle* accepted, int64_t now, BundleMetadata& meta) {
    std::string error;
    std::optional<BundleMetadata> parsed = parse_bundle_metadata(trusted_comment, error);
    if (!parsed) return FreshnessFailure{FreshnessFault::metadata_missing, error};
    meta = *parsed;
    if (meta.expires <= now)
        return FreshnessFailure{FreshnessFault::expired,
                                "serial " + std::to_string(meta.serial) + " expired at " + meta.expires_text};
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
                                                              " already accepted on this host from the same key"};
    if (meta.serial == accepted->serial && list_sha256 != accepted->list_sha256)
        return FreshnessFailure{FreshnessFault::serial_reused,
                                "serial " + std::to_string(meta.serial) +
                                    " was accepted on this host with another checksum list (SHA-256 " +
                                    sha256_hex(accepted->list_sha256) + ", now " + sha256_hex(list_sha256) + ")"};
    return std::nullopt;
}

}  // namespace trust
