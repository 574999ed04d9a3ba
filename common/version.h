// Version texts on their own: parsing into triples, the hexadecimal helpers,
// the version sort key and the sort of a version list. The adapter table,
// the catalog reader and qelvex-check all use them.
#pragma once

#include <cstddef>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// ---- Limits users can observe ---------------------------------------------------
inline constexpr std::size_t kMaxVersions = 50;     // rows of a version list
inline constexpr std::size_t kVersionRowSize = 50;  // characters per row, terminator included

// Parses a dotted ("1.2.3") or hexadecimal ("0x1A") version text. Always
// writes the three outputs and returns 0.
int parseversions(std::string_view version, uint32_t& major, uint32_t& minor, uint32_t& release);

// Value of the hexadecimal digits of the text (other characters skipped),
// unsigned 32-bit arithmetic that wraps.
uint32_t hexadecimalToDecimal(std::string_view hexValue);

// Value of at most the first four hexadecimal digits of the text.
int32_t axtoi(std::string_view hexStg);

// Version sort key: "%d%d%d" padded on the right with zeros to ten digits.
int64_t version_sort_key(int32_t major, int32_t minor, int32_t release);

// Row text of a version: "%d.%d.%d", the major as signed.
std::string version_row_text(int32_t major, uint32_t minor, uint32_t release);

// Selection sort of rows and keys together, ascending by key, over the first
// `count` of them (never more than either holds). Not stable: among equal
// keys the later catalog entry ends last.
void sort_version_rows(std::vector<std::string>& rows, std::vector<int64_t>& keys, std::size_t count);

// A firmware version: three unsigned 32-bit fields as a version text is
// parsed. Newer is a greater major, or an equal major and a greater minor,
// or equal major and minor and a greater release (the ordering below). The
// row text and the sort key read each field as signed 32-bit, as the version
// list has always shown them.
struct Version {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t release = 0;

    // The rules of parseversions: dotted or hexadecimal, anything else 0.0.0.
    static Version parse(std::string_view text);
    // "%d.%d.%d", at most kVersionRowSize - 1 characters.
    std::string row() const;
    // version_sort_key of the three fields.
    int64_t sort_key() const;

    friend auto operator<=>(const Version&, const Version&) = default;
};

// Version list: dotted rows and their sort keys, sorted together.
struct VersionList {
    std::vector<std::string> rows;  // Version::row of each
    std::vector<int64_t> keys;
};

// The version list of a list of catalog entries' versions: the first
// kMaxVersions of them, sorted by sort key with sort_version_rows.
VersionList sorted_version_list(std::span<const Version> versions);

// The entry the upgrade flashes: the last row of the sorted version list
// (the greatest sort key, which need not be the newest version), taken from
// the first entry, in catalog order, that has that version; an entry beyond
// the listed ones can be it. nullopt for an empty list.
std::optional<std::size_t> entry_to_flash(std::span<const Version> versions);
