// Version texts on their own: parsing into triples, the hexadecimal helpers,
// the version sort key and the sort of a version list. The adapter table,
// the catalog reader and qelvex-check all use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Characters of a version row text, terminator included.
inline constexpr std::size_t kVersionRowSize = 50;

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
