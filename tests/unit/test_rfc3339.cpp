// Reading RFC 3339 times, with the rules of each reader.
#include <gtest/gtest.h>

#include <optional>

#include "common/rfc3339.h"

namespace {

// Default rules take a 'T' separator, a Z or ±hh:mm zone and a fraction of ten digits. utc_only
// also takes lower-case t and z but refuses offsets. space_separator allows a space, and
// max_fraction_digits = 9 refuses a tenth digit. Offsets are subtracted and fractions dropped:
// 2027-06-29T23:30:00.25-00:30 is 2027-06-30T00:00:00Z, 1814313600. Second 60 counts as 60 seconds
// past the minute.
TEST(Rfc3339, TimesAndTheirRules) {
    Rfc3339Rules utc;
    utc.utc_only = true;
    Rfc3339Rules spaced;
    spaced.space_separator = true;
    Rfc3339Rules nanos;
    nanos.max_fraction_digits = 9;
    const struct {
        const char* text;
        Rfc3339Rules rules;
        std::optional<int64_t> seconds;
    } cases[] = {
        {"1970-01-01T00:00:00Z", {}, 0},
        {"1970-01-01t00:00:00z", utc, 0},
        {"2027-06-30T00:00:00Z", {}, 1814313600},
        {"2027-06-30T02:00:00+02:00", {}, 1814313600},
        {"2027-06-29T23:30:00.25-00:30", {}, 1814313600},
        {"2027-06-30T02:00:00+02:00", utc, std::nullopt},
        {"2027-06-30 00:00:00Z", {}, std::nullopt},
        {"2027-06-30 00:00:00Z", spaced, 1814313600},
        {"1970-01-01T00:00:00.1234567890Z", {}, 0},
        {"1970-01-01T00:00:00.123456789Z", nanos, 0},
        {"1970-01-01T00:00:00.1234567890Z", nanos, std::nullopt},
        {"2000-02-29T00:00:00Z", {}, 951782400},
        {"1970-01-01T00:00:60Z", {}, 60},  // a leap second
        // Impossible dates and times, missing or malformed zones, trailing text.
        {"2027-02-29T00:00:00Z", {}, std::nullopt},
        {"2026-04-31T00:00:00Z", {}, std::nullopt},
        {"2026-13-12T22:00:00Z", {}, std::nullopt},
        {"2026-12-12T24:00:00Z", {}, std::nullopt},
        {"2026-12-12T22:00:00", {}, std::nullopt},
        {"2026-12-12T22:00:00+0100", {}, std::nullopt},
        {"2026-12-12T22:00:00.Z", {}, std::nullopt},
        {"2026-12-12T22:00:00Z ", {}, std::nullopt},
        {"2026-12-12", {}, std::nullopt},
        {"", {}, std::nullopt},
    };
    // A refused text must give nullopt, and an accepted one its exact second count.
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_time(c.text, c.rules), c.seconds) << c.text;
}

}  // namespace
