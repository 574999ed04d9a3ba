/*
 * Checks a date-time text at fixed character positions and converts the calendar date to days
 * since 1970-01-01. It then adds the time of day and subtracts the zone offset. The fraction of a
 * second is only checked and skipped, so "00:00:00.9Z" gives 0. Rfc3339Rules widens or narrows
 * what is accepted, and every rejection returns nullopt.
 */
#include "common/rfc3339.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// "YYYY-MM-DDTHH:MM:SS": where the fraction or the zone starts.
constexpr std::size_t kSecondsEnd = 19;

bool days_in_month_ok(int year, int mon, int day) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year and 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // This is reached only after mon has passed the 1 to 12 check, so the index stays inside the
    // table; 2024-02-29 passes (28 + 1) and 2023-02-29 fails.
    return day >= 1 && day <= days[mon - 1] + (mon == 2 && leap ? 1 : 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the end of the year.
    y -= m <= 2;
    // Floor division, so negative years land in the right 400-year era.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of the year counted from March 1: March gives (0 + 2) / 5 = 0 and January gives (1530 +
    // 2) / 5 = 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Trace for 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080. Then 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<int64_t> parse_rfc3339_time(std::string_view text, const Rfc3339Rules& rules) {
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
    // The length test guarantees that index 19 exists, so every fixed-position read up to the zone
    // is in range.
    if (text.size() <= kSecondsEnd || !digits(0, 4, year) || text[4] != '-' || !digits(5, 2, mon) ||
        text[7] != '-' || !digits(8, 2, day) ||
        (text[10] != 'T' && text[10] != 't' && !(rules.space_separator && text[10] == ' ')) ||
        !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, min) || text[16] != ':' || !digits(17, 2, sec))
        return std::nullopt;
    if (mon < 1 || mon > 12 || !days_in_month_ok(year, mon, day) || hour > 23 || min > 59 || sec > 60)
        return std::nullopt;
    std::size_t pos = kSecondsEnd;
    if (text[pos] == '.') {
        const std::size_t first = ++pos;
        // The loop stops after the maximum number of digits, so with a maximum of 3, ".1234Z"
        // stops at "4", which fails the zone check below.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' &&
               (!rules.max_fraction_digits || pos - first < *rules.max_fraction_digits))
            ++pos;
        // A dot with no digit after it is refused.
        if (pos == first) return std::nullopt;
    }
    int64_t offset = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (!rules.utc_only && pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int oh, om;
        // digits() checks its own bounds, but text[pos + 3] needs this explicit length test.
        if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        // "01:00:00+01:00" gives +3600, and subtracting it yields 0 UTC.
        offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    return days_from_civil(year, mon, day) * kSecondsPerDay + hour * 3600 + min * 60 + sec - offset;
}
