/*
 * Parses version texts into three numbers and orders catalog versions by a ten-digit key made from
 * their printed digits. Version::parse goes through parseversions. row() and sort_key() print each
 * field as signed. sorted_version_list sorts rows and keys together, and entry_to_flash maps the
 * last row back to a catalog index. The key compares concatenated digits rather than fields, so it
 * can rank versions differently from operator<=>.
 */
#include "common/version.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

// Characters kept of each dotted field. Longer major and minor fields are cut
// like the release field, so each field stays within three digits.
constexpr std::size_t kVersionFieldChars = 3;
// Digits of a version sort key.
constexpr std::size_t kSortKeyDigits = 10;

// Leading white space, an optional sign, then decimal digits up to the first
// other character; 0 when the field does not start with digits.
uint32_t field_value(const std::string& field) {
    // Fields are at most three characters, so the long value always fits the cast.
    return static_cast<uint32_t>(std::strtol(field.c_str(), nullptr, 10));
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int parseversions(std::string_view version, uint32_t& major, uint32_t& minor, uint32_t& release) {
    if (version.find('.') != std::string_view::npos) {
        std::string fields[3];
        std::size_t dots = 0;
        for (char c : version) {
            if (c == '.') {
                ++dots;
                continue;
            }
            std::string& field = fields[std::min<std::size_t>(dots, 2)];
            // Characters past three are dropped, so "10.1234.5" gives minor 123.
            if (field.size() < kVersionFieldChars) field.push_back(c);
        }
        major = field_value(fields[0]);
        minor = field_value(fields[1]);
        release = field_value(fields[2]);
        return 0;
    }
    major = 0;
    minor = 0;
    // The whole text is summed, and the "x" is skipped as a non-digit: "0x1A" gives 26. A text
    // with neither a dot nor "0x", such as "1A", gives 0.0.0.
    release = version.find("0x") != std::string_view::npos ? hexadecimalToDecimal(version) : 0;
    return 0;
}

uint32_t hexadecimalToDecimal(std::string_view hexValue) {
    uint32_t result = 0;
    uint32_t place = 1;
    // Digits are read from the right, and a skipped character does not advance place.
    for (auto it = hexValue.rbegin(); it != hexValue.rend(); ++it) {
        int digit = hex_digit_value(*it);
        if (digit < 0) continue;
        result += static_cast<uint32_t>(digit) * place;
        place *= 16;
    }
    return result;
}

int32_t axtoi(std::string_view hexStg) {
    int32_t result = 0;
    // Reading stops at the first non-hex character or after four digits: "1A2B3" gives 0x1A2B =
    // 6699.
    for (std::size_t i = 0; i < hexStg.size() && i < 4; ++i) {
        int digit = hex_digit_value(hexStg[i]);
        if (digit < 0) break;
        result = result * 16 + digit;
    }
    return result;
}

int64_t version_sort_key(int32_t major, int32_t minor, int32_t release) {
    // "%d%d%d" of three 32-bit values holds at most 33 characters.
    char digits[40];
    // For example, 1.2.3 prints "123" and becomes 1230000000, while 10.0.0 becomes 1000000000, so
    // 10.0.0 sorts below 1.2.3.
    std::snprintf(digits, sizeof digits, "%d%d%d", major, minor, release);
    std::string text = digits;
    text.append(kSortKeyDigits, '0');
    // Appending zeros and then resizing both pads a short key and cuts a long one to ten digits.
    text.resize(kSortKeyDigits);
    return std::strtoll(text.c_str(), nullptr, 10);
}

std::string version_row_text(int32_t major, uint32_t minor, uint32_t release) {
    char row[kVersionRowSize];
    // A minor or release above INT32_MAX prints as negative.
    std::snprintf(row, sizeof row, "%d.%d.%d", major, static_cast<int32_t>(minor), static_cast<int32_t>(release));
    return row;
}

void sort_version_rows(std::vector<std::string>& rows, std::vector<int64_t>& keys, std::size_t count) {
    count = std::min({count, rows.size(), keys.size()});
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t m = i;
        // The strict < keeps the earliest of equal keys as the minimum.
        for (std::size_t j = i; j < count; ++j) {
            if (keys[j] < keys[m]) m = j;
        }
        std::swap(rows[i], rows[m]);
        std::swap(keys[i], keys[m]);
    }
}

Version Version::parse(std::string_view text) {
    Version v;
    parseversions(text, v.major, v.minor, v.release);
    return v;
}

std::string Version::row() const { return version_row_text(static_cast<int32_t>(major), minor, release); }

int64_t Version::sort_key() const {
    return version_sort_key(static_cast<int32_t>(major), static_cast<int32_t>(minor), static_cast<int32_t>(release));
}

VersionList sorted_version_list(std::span<const Version> versions) {
    VersionList list;
    // Entries beyond kMaxVersions are neither listed nor sorted.
    const std::size_t count = std::min(versions.size(), kMaxVersions);
    list.rows.reserve(count);
    list.keys.reserve(count);
    for (const Version& v : versions.first(count)) {
        list.keys.push_back(v.sort_key());
        list.rows.push_back(v.row());
    }
    sort_version_rows(list.rows, list.keys, count);
    return list;
}

std::optional<std::size_t> entry_to_flash(std::span<const Version> versions) {
    const VersionList list = sorted_version_list(versions);
    // An empty span gives an empty list, so no entry is chosen.
    if (list.rows.empty()) return std::nullopt;
    // Equal rows are equal versions: the row shows every bit of each field.
    for (std::size_t i = 0; i < versions.size(); ++i)
        if (versions[i].row() == list.rows.back()) return i;
    return std::nullopt;
}
