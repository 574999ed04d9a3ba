// Firmware catalog reader: the entries of a catalog file such as
// "nic_fw/NICFWData.xml" that match one adapter key.
//
// The reader (read_catalog_entries, CatalogCache) needs nothing of the run
// state, the console or the event log: qelvex and qelvex-check read a
// catalog with the same code. qelvex's own lookup on the run state is
// inventory/catalog_lookup.h; the checker's view of a reading is
// catalog/catalog_trace.h.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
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

// The carry-over record: the attributes that name an entry, kept from
// element to element. "name", "venid", "devid" and "DEVICE_TYPE" store their
// value; "subvenid" only marks that it was met, as an entry takes the
// adapter's own subsystem ids; "subdevid" judges the element with it. Every
// reading of the catalog keeps this one record.
struct CatalogCarryOver {
    OptText name, venid, devid, device_type;
    bool subven_seen = false;

    // An element whose "subdevid" comes with every part of the key known can
    // match some adapter; any other matches none, and the rest of it is
    // never read.
    bool matchable() const { return venid && devid && subven_seen && device_type; }
    // The entry key "%4s-%4s-%4s-%4s-%s" of a matchable record for an
    // adapter with these subsystem ids.
    std::string key(const std::string& sub_ven_id, const std::string& sub_dev_id) const;
    // The entry a matching element appends, before its rom and image fields.
    XMLFW_INFO entry(const std::string& sub_ven_id, const std::string& sub_dev_id) const;
};

// True for an attribute that feeds the carry-over record with its value
// ("name", "venid", "devid", "DEVICE_TYPE").
bool catalog_carry_attribute(const std::string& name);

// The reading of the catalog file for one adapter key, attribute by
// attribute in document order, with the carry-over record. `out` is cleared
// and receives at most `capacity` entries. Returns false when the file cannot
// be opened.
bool read_catalog_entries(const CatalogSource& source, const std::string& pciIdString, const std::string& sub_ven_id,
                          const std::string& sub_dev_id, std::vector<XMLFW_INFO>& out, std::size_t capacity);

// Every image name the catalog gives anywhere ("fwFile1", "fwFile2" and
// "fwFile3" values, as written), whatever adapter they are for. nullopt when
// the catalog cannot be opened.
std::optional<std::set<std::string>> catalog_image_names(const CatalogSource& source);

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
    // A text kept in text_: where it starts and its length, or one of the
    // marks below in place of the length.
    struct TextRef {
        uint32_t at = 0;
        uint32_t size = kAbsent;
    };
    static constexpr uint32_t kAbsent = std::numeric_limits<uint32_t>::max();  // an attribute without value
    static constexpr uint32_t kUnset = kAbsent - 1;  // a tail field the element does not set

    struct Point {
        uint64_t pos = 0;  // document position of its "subdevid"
        // The matchable carry-over record ("subvenid" met).
        TextRef name, venid, devid, device_type;
        // Rom and image values set after "subdevid" in the same element.
        std::array<TextRef, kCatalogFields> tail{{{0, kUnset}, {0, kUnset}, {0, kUnset}, {0, kUnset}}};
    };
    struct FieldEvent {
        uint64_t pos;
        TextRef value;
    };

    friend class CatalogCacheBuilder;

    OptText text(TextRef r) const;
    std::string text_or_empty(TextRef r) const;

    CatalogSource source_{std::string()};
    bool reread_ = false;
    std::vector<Point> points_;
    // Lower-case "prefix\0suffix" of the entry key -> points in document order.
    std::unordered_map<std::string, std::vector<uint32_t>> index_;
    // Rom and image values set outside the tail of a matchable element.
    std::array<std::vector<FieldEvent>, kCatalogFields> field_events_;
    // Every text of the points and field events, back to back.
    std::string text_;
};
