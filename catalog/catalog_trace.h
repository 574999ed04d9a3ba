// What the catalog reader sees, for qelvex-check: every node with its
// attributes, the reader's record of one reading, and the readings for
// every adapter identity of a catalog in one walk. Defined with the reader
// in catalog/catalog_reader.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "catalog/catalog_reader.h"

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

    // Where a rom or image attribute read now lands: in the entry appended
    // last; before the first entry, and once more elements matched than the
    // caller holds, there is none to take it.
    static long landing(std::size_t appended, bool beyond_capacity) {
        if (beyond_capacity) return kBeyondCapacity;
        return appended == 0 ? kNoEntry : static_cast<long>(appended) - 1;
    }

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
