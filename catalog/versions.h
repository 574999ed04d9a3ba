// Version texts: parsing into triples, hexadecimal helpers, the version sort
// key and the version list of one adapter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "front/run_state.h"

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

// Row text of a catalog entry's version: "%d.%d.%d", the major as signed.
std::string version_row(const FwEntry& e);

// True when the catalog entry is newer than the adapter's running firmware:
// a greater major, or an equal major and a greater minor, or equal major and
// minor and a greater release, all compared as unsigned 32-bit numbers.
bool is_newer_version(const FwEntry& e, const nic_info& nic);

// Selection sort of rows and keys, ascending by key, over the first
// adapter.fw_count() entries (never more than the list holds).
void sort_fw(const nic_info& adapter, VersionList& list);

// Builds the version list of an adapter from its catalog entries (at most
// kMaxVersions rows) and sorts it.
VersionList build_version_list(const nic_info& adapter);
