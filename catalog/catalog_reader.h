// Firmware catalog reader: the entries of "nic_fw/NICFWData.xml" that match
// one adapter key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "front/run_state.h"

// Appends the catalog entries that match `pciIdString` to `pXmlFwInfo` (at
// most `capacity` of them; further matching elements change nothing). The
// vector is cleared first, so no value of an earlier lookup survives. Uses
// st.sub_ven_id_new / st.sub_dev_id_new. Returns 1 when at least one entry
// matched, else 0. The catalog is read once per run, at the first lookup, and
// kept in st.catalog. When the catalog cannot be opened, logs
// "Unable to open %s\n" and ends the process with status 1.
//
// `match_count` receives the number of matching entries kept (the adapter's
// fw_count; equal to pXmlFwInfo.size()). The adapter table is not touched:
// the caller stores the entries.
int read_NIC_FW_xml_file(RunState& st, const std::string& pciIdString, std::vector<XMLFW_INFO>& pXmlFwInfo,
                         std::size_t capacity, int32_t& match_count);

// The reading of the catalog file for one adapter key, attribute by
// attribute in document order, with the carry-over record. `out` is cleared
// and receives at most `capacity` entries. Returns false when the file cannot
// be opened.
bool read_catalog_entries(const std::string& path, const std::string& pciIdString, const std::string& sub_ven_id,
                          const std::string& sub_dev_id, std::vector<XMLFW_INFO>& out, std::size_t capacity);

// The catalog as read once: every element that can match an adapter,
// indexed by the parts of its entry key that do not depend on the adapter,
// and the rom and image attributes with their document positions, so that a
// lookup gives exactly the entries read_catalog_entries gives without walking
// the catalog. A catalog whose outcome depends on the adapter in ways the
// index cannot hold (attributes that feed the carry-over record placed after
// "subdevid"), or one too large to hold, is read again for each lookup.
class CatalogCache {
public:
    // Bytes the cached form may take before the cache gives up and reads
    // the file for each lookup.
    static constexpr std::size_t kMemoryBudget = 32u << 20;

    // Reads the catalog; nullptr when it cannot be opened.
    static std::shared_ptr<CatalogCache> load(const std::string& path, std::size_t memory_budget = kMemoryBudget);

    // Entries for one adapter key, as read_catalog_entries. nullopt when the
    // catalog has to be read again and can no longer be opened.
    std::optional<std::size_t> lookup(const std::string& pciIdString, const std::string& sub_ven_id,
                                      const std::string& sub_dev_id, std::vector<XMLFW_INFO>& out,
                                      std::size_t capacity) const;

    // False when every lookup reads the file again.
    bool indexed() const { return !reread_; }

    // Rom and image attributes, in this order.
    static constexpr std::size_t kFileFields = 4;

private:
    struct Point {
        uint64_t pos = 0;  // document position of its "subdevid"
        OptText name;
        std::string venid, devid, device_type;
        // Rom and image values set after "subdevid" in the same element.
        std::array<std::optional<OptText>, kFileFields> tail;
    };
    struct FieldEvent {
        uint64_t pos;
        OptText value;
    };

    friend class CatalogCacheBuilder;

    std::string path_;
    bool reread_ = false;
    std::vector<Point> points_;
    // Lower-case "prefix\0suffix" of the entry key -> points in document order.
    std::unordered_map<std::string, std::vector<uint32_t>> index_;
    // Rom and image values set outside the tail of a matchable element.
    std::array<std::vector<FieldEvent>, kFileFields> field_events_;
};
