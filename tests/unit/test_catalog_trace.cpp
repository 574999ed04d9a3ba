// What the catalog reader tells qelvex-check: the traced reading (and the one
// walk for every adapter) gives the
// entries the plain reading gives, and its record of which element appended
// an entry and set each of its fields agrees with the elements scan_catalog
// reports; adapter_keys lists every identity a lookup can find.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog_trace.h"
#include "test_util.h"

namespace {

// Prints every field but the subsystem ids, with "-" for an absent value, so two readings compare
// as one string.
std::string show(const std::vector<XMLFW_INFO>& v) {
    std::string s;
    auto t = [](const OptText& x) { return x ? "\"" + *x + "\"" : std::string("-"); };
    for (const auto& e : v)
        s += "[" + t(e.pxmlName) + t(e.pxmlVenId) + t(e.pxmlDevId) + t(e.pxmlPSID) + t(e.pxmlRom) +
             t(e.pxmlFwImage) + t(e.pxmlFwImage2) + t(e.pxmlFwImage3) + "]";
    return s;
}

// Field index f follows the order of field_names and of a trace's field_lines: 0 is rom, 1 to 3
// are the three images.
const OptText& field_of(const XMLFW_INFO& e, std::size_t f) {
    const OptText* fields[] = {&e.pxmlRom, &e.pxmlFwImage, &e.pxmlFwImage2, &e.pxmlFwImage3};
    return *fields[f];
}

TEST(CatalogTrace, AgreesWithTheReadingAndTheScanOnRandomCatalogs) {
    testutil::TempDir dir("catalog_trace");
    const std::string path = (dir.path() / "c.xml").string();
    std::mt19937 rng(4242);
    const std::vector<std::string> names = {"name", "venid", "devid", "subvenid", "subdevid", "DEVICE_TYPE",
                                            "rom",  "fwFile1", "fwFile2", "fwFile3"};
    const char* const field_names[] = {"rom", "fwFile1", "fwFile2", "fwFile3"};
    auto value_for = [&](const std::string& n) -> std::string {
        // One venid in five is "0xDED1", which never matches, so some elements feed the carry-over
        // without finding an entry.
        if (n == "venid") return rng() % 5 ? "DED1" : "0xDED1";
        if (n == "devid") return rng() % 2 ? "1234" : "5678";
        if (n == "DEVICE_TYPE") return rng() % 2 ? "abcd" : "ABCD";
        return n + std::to_string(rng() % 100);
    };
    int entries_seen = 0;
    int walked_once = 0;
    for (int round = 0; round < 200; ++round) {
        std::ostringstream xml;
        // Each element gets a line of its own, so a line number names exactly one element, which
        // by_line and value_in rely on.
        xml << "<root>\n";  // line 1; element e on line e + 2
        const int elements = 1 + static_cast<int>(rng() % 20);
        for (int e = 0; e < elements; ++e) {
            std::vector<std::string> attrs;
            for (const auto& n : names)
                if (rng() % 3 != 0) attrs.push_back(n);
            std::shuffle(attrs.begin(), attrs.end(), rng);
            if (round % 2 == 0) {
                // The attributes that name an entry before "subdevid", as a
                // catalog should have them.
                auto group = [](const std::string& n) {
                    if (n == "subdevid") return 1;
                    return (n == "rom" || n.rfind("fwFile", 0) == 0) ? 2 : 0;
                };
                std::stable_sort(attrs.begin(), attrs.end(),
                                 [&](const std::string& a, const std::string& b) { return group(a) < group(b); });
            }
            xml << "<e";
            for (const auto& a : attrs) xml << " " << a << "=\"" << value_for(a) << "\"";
            xml << "/>\n";
        }
        xml << "</root>\n";
        std::ofstream(path) << xml.str();

        CatalogScan scan;
        // Every element is self-closed, so every catalog here is well formed and the scan reports
        // all its elements.
        ASSERT_TRUE(scan_catalog(path, scan));
        ASSERT_TRUE(scan.well_formed);
        std::map<long, const CatalogElement*> by_line;
        for (const CatalogElement& e : scan.elements) by_line[e.line] = &e;
        // Gives the value of the first attribute named attr on the element of that line, or no
        // value when that element or attribute is absent.
        auto value_in = [&](long line, const std::string& attr) -> OptText {
            auto it = by_line.find(line);
            if (it == by_line.end()) return std::nullopt;
            for (const CatalogAttribute& a : it->second->attributes)
                if (a.name == attr) return a.value;
            return std::nullopt;
        };

        auto keys = CatalogCache::adapter_keys(path);
        ASSERT_TRUE(keys.has_value());

        // The one walk for every adapter gives, identity by identity, what the
        // traced reading for that adapter gives, unless it says it cannot.
        std::vector<CatalogKeyReading> all;
        // The one walk for all identities, with capacity 3, returns one reading per adapter key in
        // the order adapter_keys lists them, which the index-by-index comparison below relies on.
        ASSERT_EQ(read_catalog_entries_all(path, "DED1", "ABCD", 3, all), CatalogReadAll::Done);
        {
            ASSERT_EQ(all.size(), keys->size()) << xml.str();
            for (std::size_t i = 0; i < all.size(); ++i) {
                // A reading marked adapter_dependent is one the single walk cannot give for that
                // identity, so it is not compared.
                if (all[i].adapter_dependent) continue;
                ++walked_once;
                EXPECT_EQ(all[i].parts.venid + all[i].parts.devid + all[i].parts.device_type,
                          (*keys)[i].venid + (*keys)[i].devid + (*keys)[i].device_type);
                std::vector<XMLFW_INFO> one;
                CatalogTrace trace;
                // For every other identity, the traced reading of its key must give the same
                // entries, the same elements and field lines for each entry, the same
                // field-setting records, the same match count and the same first line beyond
                // capacity.
                ASSERT_TRUE(read_catalog_entries_traced(path, all[i].key, "DED1", "ABCD", one, 3, trace));
                ASSERT_EQ(show(all[i].entries), show(one)) << all[i].key << "\n" << xml.str();
                ASSERT_EQ(all[i].trace.entries.size(), trace.entries.size());
                for (std::size_t k = 0; k < trace.entries.size(); ++k) {
                    EXPECT_EQ(all[i].trace.entries[k].line, trace.entries[k].line);
                    EXPECT_EQ(all[i].trace.entries[k].element, trace.entries[k].element);
                    EXPECT_EQ(all[i].trace.entries[k].field_lines, trace.entries[k].field_lines);
                }
                ASSERT_EQ(all[i].trace.fields.size(), trace.fields.size()) << all[i].key << "\n" << xml.str();
                for (std::size_t k = 0; k < trace.fields.size(); ++k) {
                    EXPECT_EQ(all[i].trace.fields[k].line, trace.fields[k].line);
                    EXPECT_EQ(all[i].trace.fields[k].element, trace.fields[k].element);
                    EXPECT_EQ(all[i].trace.fields[k].field, trace.fields[k].field);
                    EXPECT_EQ(all[i].trace.fields[k].entry, trace.fields[k].entry);
                }
                EXPECT_EQ(all[i].trace.matching_elements, trace.matching_elements);
                EXPECT_EQ(all[i].trace.first_beyond_capacity_line, trace.first_beyond_capacity_line);
            }
        }
        for (const std::string devid : {"1234", "5678"}) {
            const std::string key = "DED1-" + devid + "-DED1-ABCD-abcd";
            for (std::size_t capacity : {std::size_t{1}, kMaxCatalogEntries}) {
                std::vector<XMLFW_INFO> plain, traced;
                CatalogTrace trace;
                ASSERT_TRUE(read_catalog_entries(path, key, "DED1", "ABCD", plain, capacity));
                ASSERT_TRUE(read_catalog_entries_traced(path, key, "DED1", "ABCD", traced, capacity, trace));
                ASSERT_EQ(show(traced), show(plain)) << xml.str();
                ASSERT_EQ(trace.entries.size(), traced.size());
                // Matching elements can outnumber stored entries, because capacity stops storing
                // while matches are still counted.
                EXPECT_GE(trace.matching_elements, traced.size());
                for (std::size_t k = 0; k < traced.size(); ++k) {
                    ++entries_seen;
                    // The entry was appended by an element with "subdevid";
                    // each field holds the value of the element said to set it.
                    EXPECT_TRUE(value_in(trace.entries[k].line, "subdevid").has_value()) << xml.str();
                    ASSERT_LT(trace.entries[k].element, scan.elements.size());
                    EXPECT_EQ(scan.elements[trace.entries[k].element].line, trace.entries[k].line);
                    for (std::size_t f = 0; f < kCatalogFields; ++f) {
                        const long line = trace.entries[k].field_lines[f];
                        // A field line of 0 means no element set that field, so the entry's field
                        // must be absent; otherwise it must equal the value on that line.
                        if (line == 0) {
                            EXPECT_FALSE(field_of(traced[k], f).has_value()) << xml.str();
                        } else {
                            EXPECT_EQ(field_of(traced[k], f), value_in(line, field_names[f])) << xml.str();
                        }
                    }
                }
            }
            // A key that finds entries is among the catalog's adapter keys.
            std::vector<XMLFW_INFO> found;
            ASSERT_TRUE(read_catalog_entries(path, key, "DED1", "ABCD", found, 1));
            const bool listed = std::any_of(keys->begin(), keys->end(), [&](const CatalogCache::KeyParts& k) {
                return k.venid == "DED1" && k.devid == devid && (k.device_type == "abcd" || k.device_type == "ABCD");
            });
            if (!found.empty()) {
                EXPECT_TRUE(listed) << key << "\n" << xml.str();
            }
        }
    }
    // These floors make sure the random catalogs did produce entries and identities the single
    // walk could answer, so the comparisons above were not vacuous.
    EXPECT_GT(entries_seen, 200);
    EXPECT_GT(walked_once, 200);
}

}  // namespace
