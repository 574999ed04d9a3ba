// Firmware catalog reader: the entries of "nic_fw/NICFWData.xml" that match
// one adapter key.
//
// The reader itself (read_catalog_entries, CatalogCache, scan_catalog and
// the traced reading) needs nothing of the run state, the console or the
// event log: qelvex and qelvex-check read a catalog with the same code.
// Only read_NIC_FW_xml_file, qelvex's own lookup, takes the run state.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/catalog_entry.h"

// A catalog to read: its file, or the bytes already read from it (a signed
// bundle's catalog is proven first, and then exactly those bytes are parsed).
struct CatalogSource {
    std::string path;                          // the file; with bytes, the document's name
    std::shared_ptr<const std::string> bytes;  // set: read these instead of the file

    CatalogSource(std::string file) : path(std::move(file)) {}
    CatalogSource(const char* file) : path(file) {}
    CatalogSource(std::string name, std::shared_ptr<const std::string> content)
        : path(std::move(name)), bytes(std::move(content)) {}
};

struct RunState;  // front/run_state.h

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
bool read_catalog_entries(const CatalogSource& source, const std::string& pciIdString, const std::string& sub_ven_id,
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
    static std::shared_ptr<CatalogCache> load(const CatalogSource& source,
                                              std::size_t memory_budget = kMemoryBudget);

    // Entries for one adapter key, as read_catalog_entries. nullopt when the
    // catalog has to be read again and can no longer be opened.
    std::optional<std::size_t> lookup(const std::string& pciIdString, const std::string& sub_ven_id,
                                      const std::string& sub_dev_id, std::vector<XMLFW_INFO>& out,
                                      std::size_t capacity) const;

    // False when every lookup reads the file again.
    bool indexed() const { return !reread_; }

    // Rom and image attributes, in this order.
    static constexpr std::size_t kFileFields = 4;

    // The adapter identities the catalog offers entries for: venid, devid
    // and device type of every element whose "subdevid" can match some
    // adapter, once per identity (compared without regard to case, as the
    // lookup compares), in document order. nullopt when the catalog cannot
    // be opened. Values after an element's "subdevid" count as for an
    // adapter the element does not match.
    struct KeyParts {
        std::string venid, devid, device_type;
    };
    static std::optional<std::vector<KeyParts>> adapter_keys(const std::string& path);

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

    CatalogSource source_{std::string()};
    bool reread_ = false;
    std::vector<Point> points_;
    // Lower-case "prefix\0suffix" of the entry key -> points in document order.
    std::unordered_map<std::string, std::vector<uint32_t>> index_;
    // Rom and image values set outside the tail of a matchable element.
    std::array<std::vector<FieldEvent>, kFileFields> field_events_;
};

// ---- What the reader sees, for qelvex-check ------------------------------------

// Rom and image attributes: the fields an entry takes from its own element
// or, as the reader goes, from a later one.
enum class CatalogField { Rom = 0, FwFile1 = 1, FwFile2 = 2, FwFile3 = 3 };
inline constexpr std::size_t kCatalogFields = CatalogCache::kFileFields;

// One attribute as the reader meets it: its name and value.
struct CatalogAttribute {
    std::string name;
    OptText value;
};

// One node that carries attributes, with the line the XML reader gives it
// and its attributes in the order the reader takes them.
struct CatalogElement {
    long line = 0;
    std::string name;
    std::vector<CatalogAttribute> attributes;
};

struct CatalogScan {
    std::vector<CatalogElement> elements;
    bool well_formed = true;  // false: the reading stopped at a parse error
    long error_line = 0;
    std::string error_message;
};

// Every node with attributes, as the reader walks the catalog. False when the
// file cannot be opened.
bool scan_catalog(const std::string& path, CatalogScan& out);

// The reader's own record of one reading for an adapter key: which element
// appended each entry and which element set each of its rom and image fields,
// and what became of every rom and image attribute it took.
struct CatalogTrace {
    static constexpr long kNoEntry = -1;         // read before any entry: dropped
    static constexpr long kBeyondCapacity = -2;  // read after the caller's capacity was reached: dropped

    // Elements are named by their line and by their index among the nodes
    // with attributes (the index into CatalogScan::elements), which tells
    // apart elements that share a line.
    struct Entry {
        long line = 0;                                   // element whose "subdevid" appended it
        std::size_t element = 0;
        std::array<long, kCatalogFields> field_lines{};  // element that set each field last; 0 when none did
    };
    struct Field {
        long line = 0;
        std::size_t element = 0;
        CatalogField field = CatalogField::Rom;
        long entry = kNoEntry;  // index of the entry it went to, or kNoEntry / kBeyondCapacity
    };
    std::vector<Entry> entries;  // one per entry of `out`
    std::vector<Field> fields;   // every rom and image attribute taken, in document order
    std::size_t matching_elements = 0;  // elements that matched, those beyond the capacity included
    long first_beyond_capacity_line = 0;
};

// read_catalog_entries with the record above; `trace` is cleared first.
bool read_catalog_entries_traced(const std::string& path, const std::string& pciIdString,
                                 const std::string& sub_ven_id, const std::string& sub_dev_id,
                                 std::vector<XMLFW_INFO>& out, std::size_t capacity, CatalogTrace& trace);

// The readings for every adapter identity of the catalog at once, in one
// walk: for each identity (CatalogCache::adapter_keys, in that order) the
// entries and the record read_catalog_entries_traced gives for the adapter
// key "%4s-%4s-SUBVEN-SUBDEV-%s" of its venid, devid and device type.
struct CatalogKeyReading {
    CatalogCache::KeyParts parts;
    std::string key;
    std::vector<XMLFW_INFO> entries;
    CatalogTrace trace;
    // An element this adapter matches goes on with attributes that change
    // what later elements give this adapter alone ("name", "venid", "devid",
    // "DEVICE_TYPE" or "subdevid" after its "subdevid"): the one walk cannot
    // stand for it, and `entries` and `trace` are to be read with
    // read_catalog_entries_traced. The other readings are exact.
    bool adapter_dependent = false;
};
enum class CatalogReadAll { Done, CannotOpen };
CatalogReadAll read_catalog_entries_all(const std::string& path, const std::string& sub_ven_id,
                                        const std::string& sub_dev_id, std::size_t capacity,
                                        std::vector<CatalogKeyReading>& out);
