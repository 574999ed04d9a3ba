// Versions of the adapter table: the newer test, the version list of one
// adapter and the entry its upgrade flashes. The version rules themselves
// are common/version.h.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "catalog/catalog_entry.h"
#include "common/version.h"
#include "run/run_state.h"

// True when the catalog entry is newer than the adapter's running firmware.
bool is_newer_version(const FwEntry& e, const nic_info& nic);

// The versions of the adapter's catalog entries, in catalog order.
std::vector<Version> versions_of(const nic_info& adapter);

// Selection sort of rows and keys, ascending by key, over the first
// adapter.fw_count() entries (never more than the list holds).
void sort_fw(const nic_info& adapter, VersionList& list);

// The version list of an adapter (at most kMaxVersions rows), sorted.
VersionList build_version_list(const nic_info& adapter);

// Index into adapter.fw of the entry the upgrade flashes (entry_to_flash).
std::optional<std::size_t> entry_to_flash(const nic_info& adapter);
