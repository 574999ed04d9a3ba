#include "inventory/versions.h"

#include <algorithm>
#include <string>

std::string version_row(const FwEntry& e) { return version_row_text(e.uFwROMmaj, e.uFwROMmin, e.uFwROMrel); }

bool is_newer_version(const FwEntry& e, const nic_info& nic) {
    const auto maj = static_cast<uint32_t>(e.uFwROMmaj);
    if (maj != nic.uCurROMmaj) return maj > nic.uCurROMmaj;
    if (e.uFwROMmin != nic.uCurROMmin) return e.uFwROMmin > nic.uCurROMmin;
    return e.uFwROMrel > nic.uCurROMrel;
}

void sort_fw(const nic_info& adapter, VersionList& list) {
    sort_version_rows(list.rows, list.keys, static_cast<std::size_t>(std::max<int32_t>(adapter.fw_count(), 0)));
}

VersionList build_version_list(const nic_info& adapter) {
    VersionList list;
    std::size_t count = std::min(adapter.fw.size(), kMaxVersions);
    list.rows.reserve(count);
    list.keys.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const FwEntry& e = adapter.fw[i];
        list.keys.push_back(
            version_sort_key(e.uFwROMmaj, static_cast<int32_t>(e.uFwROMmin), static_cast<int32_t>(e.uFwROMrel)));
        list.rows.push_back(version_row(e));
    }
    sort_fw(adapter, list);
    return list;
}
