// Versions of the adapter table: the rows, the newer test and the version
// list of one adapter. The text rules are in common/version.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "catalog/catalog_entry.h"
#include "common/version.h"
#include "front/run_state.h"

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
