// Reading an RFC 3339 date-time ("2026-12-13T01:00:00.5+01:00") into seconds
// since the epoch, by arithmetic alone (no time zone, no library state: the
// same on every host).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// What a reader accepts beyond "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)"
// (a lower-case "t" and "z" are always accepted, as RFC 3339 allows).
struct Rfc3339Rules {
    bool utc_only = false;         // the zone must be "Z"
    bool space_separator = false;  // a space in place of the "T"
    // Digits of the fraction of a second at most; none: any number.
    std::optional<std::size_t> max_fraction_digits;
};

// Seconds since the epoch, or nothing for another text, an impossible date
// (2027-02-30) included. A leap second (":60") counts as the next second.
std::optional<int64_t> parse_rfc3339_time(std::string_view text, const Rfc3339Rules& rules = {});
