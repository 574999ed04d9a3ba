/*
 * Maps an adapter's catalog entries to their versions for the version rules. versions_of keeps
 * catalog order, so indexes from entry_to_flash line up with adapter.fw.
 */
#include "inventory/versions.h"

#include <algorithm>

bool is_newer_version(const FwEntry& e, const nic_info& nic) { return e.rom > nic.cur_rom; }

std::vector<Version> versions_of(const nic_info& adapter) {
    std::vector<Version> versions;
    versions.reserve(adapter.fw.size());
    for (const FwEntry& e : adapter.fw) versions.push_back(e.rom);
    return versions;
}

void sort_fw(const nic_info& adapter, VersionList& list) {
    // A negative fw_count() is clamped to 0, so the cast to size_t cannot wrap to a huge count.
    sort_version_rows(list.rows, list.keys, static_cast<std::size_t>(std::max<int32_t>(adapter.fw_count(), 0)));
}

VersionList build_version_list(const nic_info& adapter) { return sorted_version_list(versions_of(adapter)); }

std::optional<std::size_t> entry_to_flash(const nic_info& adapter) { return entry_to_flash(versions_of(adapter)); }
