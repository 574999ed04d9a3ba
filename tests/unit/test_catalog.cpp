// Firmware catalog reader: the attribute-by-attribute rules, the limits, and
// the cached form giving exactly what reading the file for each adapter gives.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog_reader.h"
#include "inventory/catalog_lookup.h"
#include "run/console.h"
#include "kit/texts.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// The adapter of most cases: DED1-1234-DED1-ABCD with device type abcd.
constexpr const char* kKey = "DED1-1234-DED1-ABCD-abcd";
// The subsystem ids are passed to the readers apart from the key, and most cases use these, which
// match the third and fourth parts of kKey.
constexpr const char* kSubVen = "DED1";
constexpr const char* kSubDev = "ABCD";

// One entry's interesting fields; nullptr means absent.
struct Want {
    const char* name;
    const char* rom;
    const char* fw1 = nullptr;
    const char* fw2 = nullptr;
    const char* fw3 = nullptr;
};

// Quoting present values and writing "(none)" for absent ones keeps an empty string apart from no
// value in failure messages and comparisons.
std::string show(const OptText& t) { return t ? "\"" + *t + "\"" : "(none)"; }

// Every field, ids included, goes into the text, so comparing two show strings compares whole
// entries, which is how cached and direct reading are checked against each other.
std::string show(const XMLFW_INFO& e) {
    return "{name " + show(e.pxmlName) + " ven " + show(e.pxmlVenId) + " dev " + show(e.pxmlDevId) + " subven " +
           show(e.pxmlSubVenId) + " subdev " + show(e.pxmlSubDevId) + " type " + show(e.pxmlPSID) + " rom " +
           show(e.pxmlRom) + " fw " + show(e.pxmlFwImage) + "," + show(e.pxmlFwImage2) + "," +
           show(e.pxmlFwImage3) + "}";
}

std::string show(const std::vector<XMLFW_INFO>& v) {
    std::string s;
    for (const auto& e : v) s += show(e) + "\n";
    return s;
}

OptText opt(const char* s) { return s ? OptText(s) : std::nullopt; }

// Each test works in its own temporary directory, and the catalog is always written to
// NICFWData.xml inside it.
class Catalog : public testing::Test {
protected:
    void SetUp() override {
        tmp_.emplace("qelvex-catalog-");
        dir_ = tmp_->path();
        path_ = (dir_ / "NICFWData.xml").string();
    }
    void TearDown() override { tmp_.reset(); }

    // Binary mode writes the bytes unchanged, which the cases with control bytes and truncated
    // text rely on.
    void write(const std::string& xml) { std::ofstream(path_, std::ios::binary) << xml; }

    // Reads by both ways for one adapter and checks that they agree.
    std::vector<XMLFW_INFO> read(const std::string& key = kKey, std::size_t capacity = kMaxCatalogEntries,
                                 const std::string& subven = kSubVen, const std::string& subdev = kSubDev) {
        // Reads the file directly, then loads a cache from it and looks the same adapter up there;
        // any difference between the two fails the test, and the direct result is returned.
        std::vector<XMLFW_INFO> direct;
        EXPECT_TRUE(read_catalog_entries(path_, key, subven, subdev, direct, capacity));
        auto cache = CatalogCache::load(path_);
        EXPECT_NE(cache, nullptr);
        if (!cache) return direct;
        // The cached vector starts with one stale entry, so the lookup must replace what the
        // caller's vector held, not append to it, and the count it returns must equal the vector's
        // size.
        std::vector<XMLFW_INFO> cached(1);
        cached[0].pxmlRom = "stale";
        auto n = cache->lookup(key, subven, subdev, cached, capacity);
        EXPECT_EQ(n, cached.size());
        EXPECT_EQ(show(cached), show(direct)) << "cached and direct reading differ for " << key;
        return direct;
    }

    // Only name, rom and the three images are compared here; ids and device type show up in the
    // printed text when a case fails.
    void expect(const std::vector<XMLFW_INFO>& got, const std::vector<Want>& want, const std::string& what) {
        std::string text = show(got);
        ASSERT_EQ(got.size(), want.size()) << what << "\n" << text;
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].pxmlName, opt(want[i].name)) << what << " entry " << i << "\n" << text;
            EXPECT_EQ(got[i].pxmlRom, opt(want[i].rom)) << what << " entry " << i << "\n" << text;
            EXPECT_EQ(got[i].pxmlFwImage, opt(want[i].fw1)) << what << " entry " << i << "\n" << text;
            EXPECT_EQ(got[i].pxmlFwImage2, opt(want[i].fw2)) << what << " entry " << i << "\n" << text;
            EXPECT_EQ(got[i].pxmlFwImage3, opt(want[i].fw3)) << what << " entry " << i << "\n" << text;
        }
    }

    std::optional<testutil::TempDir> tmp_;
    fs::path dir_;
    std::string path_;
};

// An entry element of the usual attribute order.
std::string entry(const std::string& name, const std::string& rom, const std::string& devid = "1234",
                  const std::string& type = "abcd", const std::string& venid = "DED1") {
    // Attributes come out in the usual order, with subvenid and subdevid fixed at "0000" and the
    // images named after the entry, so entry("A", ...) has images A.1, A.2 and A.3.
    kit::CatalogEntry k;
    k.element = "fw";
    k.indent = "";
    k.name = name;
    k.venid = venid;
    k.devid = devid;
    k.subvenid = "0000";
    k.device_type = type;
    k.subdevid = "0000";
    k.rom = rom;
    k.fwFile1 = name + ".1";
    k.fwFile2 = name + ".2";
    k.fwFile3 = name + ".3";
    return k.xml();
}

std::string doc(const std::string& body) { return kit::catalog_document({body}); }

struct RuleCase {
    const char* what;
    std::string xml;
    std::vector<Want> want;
};

TEST_F(Catalog, AttributeRulesTable) {
    // The cases set out the rules: venid, devid and DEVICE_TYPE carry over from element to element
    // and are compared without regard to case; a subdevid appends an entry when those match and
    // some subvenid has been seen; rom and images then set the last stored entry, whichever
    // element they stand on; and a parse error keeps what was read before it.
    const RuleCase cases[] = {
        {"one full entry", doc(entry("A", "1.2.3")), {{"A", "1.2.3", "A.1", "A.2", "A.3"}}},
        {"ids and device type without regard to case",
         doc(entry("A", "1.0.0", "1234", "ABCD", "ded1")),
         {{"A", "1.0.0", "A.1", "A.2", "A.3"}}},
        {"venid written 0xDED1 never matches", doc(entry("A", "1.0.0", "1234", "abcd", "0xDED1")), {}},
        {"venid written D1 never matches", doc(entry("A", "1.0.0", "1234", "abcd", "D1")), {}},
        {"other device id", doc(entry("A", "1.0.0", "9999")), {}},
        {"other device type", doc(entry("A", "1.0.0", "1234", "ffff")), {}},
        {"two matches in document order",
         doc(entry("A", "1.0.0") + entry("B", "2.0.0")),
         {{"A", "1.0.0", "A.1", "A.2", "A.3"}, {"B", "2.0.0", "B.1", "B.2", "B.3"}}},
        {"subvenid and subdevid values are not read",
         doc("<fw name=\"A\" venid=\"DED1\" devid=\"1234\" subvenid=\"FFFF\" DEVICE_TYPE=\"abcd\" "
             "subdevid=\"not-even-hex\" rom=\"1.0.0\"/>"),
         {{"A", "1.0.0"}}},
        {"no subvenid anywhere: nothing matches",
         doc("<fw name=\"A\" venid=\"DED1\" devid=\"1234\" DEVICE_TYPE=\"abcd\" subdevid=\"x\" rom=\"1.0.0\"/>"),
         {}},
        {"subdevid before DEVICE_TYPE with no earlier type: no match",
         doc("<fw name=\"A\" venid=\"DED1\" devid=\"1234\" subvenid=\"x\" subdevid=\"x\" DEVICE_TYPE=\"abcd\" "
             "rom=\"1.0.0\"/>"),
         {}},
        {"subdevid before DEVICE_TYPE takes the type of an earlier element",
         doc(entry("X", "9.9.9", "9999", "abcd") +
             "<fw name=\"A\" venid=\"DED1\" devid=\"1234\" subvenid=\"x\" subdevid=\"x\" DEVICE_TYPE=\"ffff\" "
             "rom=\"1.0.0\"/>"),
         {{"A", "1.0.0"}}},
        {"a non-matching element's later attributes change nothing",
         doc(entry("A", "1.0.0") + entry("X", "9.9.9", "9999")),
         {{"A", "1.0.0", "A.1", "A.2", "A.3"}}},
        {"an element without subdevid overwrites the last entry",
         doc(entry("A", "1.0.0") + "<patch rom=\"1.0.1\" fwFile2=\"new.2\" name=\"ignored\"/>"),
         {{"A", "1.0.1", "A.1", "new.2", "A.3"}}},
        {"head attributes of the next element go to the previous entry",
         doc(entry("A", "1.0.0") +
             "<fw rom=\"5.5.5\" name=\"B\" venid=\"DED1\" devid=\"1234\" subvenid=\"x\" DEVICE_TYPE=\"abcd\" "
             "subdevid=\"x\" fwFile1=\"B.1\"/>"),
         {{"A", "5.5.5", "A.1", "A.2", "A.3"}, {"B", nullptr, "B.1"}}},
        {"head attributes of a non-matching element still reach the last entry",
         doc(entry("A", "1.0.0") +
             "<fw rom=\"5.5.5\" venid=\"DED1\" devid=\"9999\" subvenid=\"x\" DEVICE_TYPE=\"abcd\" "
             "subdevid=\"x\" fwFile1=\"X.1\"/>"),
         {{"A", "5.5.5", "A.1", "A.2", "A.3"}}},
        {"name on the root carries into entries without a name",
         "<catalog name=\"Root Name\">"
         "<fw venid=\"DED1\" devid=\"1234\" subvenid=\"x\" DEVICE_TYPE=\"abcd\" subdevid=\"x\" rom=\"1.0.0\"/>"
         "</catalog>",
         {{"Root Name", "1.0.0"}}},
        {"ids carry over from element to element",
         doc(entry("A", "1.0.0") + "<fw name=\"B\" subdevid=\"x\" rom=\"2.0.0\"/>"),
         {{"A", "1.0.0", "A.1", "A.2", "A.3"}, {"B", "2.0.0"}}},
        {"rom and images before any entry are dropped",
         doc("<pre rom=\"0.0.1\" fwFile1=\"pre.1\"/>"
             "<fw name=\"A\" venid=\"DED1\" devid=\"1234\" subvenid=\"x\" DEVICE_TYPE=\"abcd\" subdevid=\"x\"/>"),
         {{"A", nullptr}}},
        {"entry without rom or images", doc("<fw name=\"A\" venid=\"DED1\" devid=\"1234\" subvenid=\"x\" "
                                            "DEVICE_TYPE=\"abcd\" subdevid=\"x\"/>"),
         {{"A", nullptr}}},
        {"element names and nesting play no part",
         "<a><b><c name=\"A\" venid=\"DED1\"><d devid=\"1234\" subvenid=\"1\"/><e DEVICE_TYPE=\"abcd\"/>"
         "<f subdevid=\"2\" rom=\"1.0.0\"/></c></b></a>",
         {{"A", "1.0.0"}}},
        {"empty values are values", doc(entry("", "")), {{"", "", ".1", ".2", ".3"}}},
        {"a parse error keeps the entries read before it",
         "<catalog>" + entry("A", "1.0.0") + entry("B", "2.0.0") + "<fw name=\"C\" venid=\"DED1\" <<<",
         {{"A", "1.0.0", "A.1", "A.2", "A.3"}, {"B", "2.0.0", "B.1", "B.2", "B.3"}}},
        {"truncated in the middle", doc(entry("A", "1.0.0")).substr(0, 40), {}},
        {"empty file", "", {}},
        {"not XML", "this is not xml at all\n\x01\x02", {}},
        {"other attribute names are ignored",
         doc("<fw Name=\"lower\" name=\"A\" VENID=\"x\" venid=\"DED1\" devid=\"1234\" subvenid=\"x\" "
             "DEVICE_TYPE=\"abcd\" subdevid=\"x\" ROM=\"9\" rom=\"1.0.0\"/>"),
         {{"A", "1.0.0"}}},
    };
    // Each case overwrites the same file and reads it for kKey, so read() also checks the cache
    // against direct reading for every row of the table.
    for (const auto& c : cases) {
        write(c.xml);
        expect(read(), c.want, c.what);
    }
}

TEST_F(Catalog, EntryKeyPadsShortIdsAndMatchesOddDeviceTypes) {
    // "%4s" pads short ids with blanks: an adapter key with blanks matches.
    write(doc(entry("A", "1.0.0", "12", "ab-cd", "D1")));
    // An entry with venid "D1" and devid "12" is keyed as "  D1-  12-...", so only the key with
    // leading blanks finds it; the device type "ab-cd" is compared as written, dash included.
    expect(read("  D1-  12-DED1-ABCD-ab-cd"), {{"A", "1.0.0", "A.1", "A.2", "A.3"}}, "padded ids");
    expect(read("DED1-1234-DED1-ABCD-ab-cd"), {}, "unpadded ids");
    // Subsystem ids longer than four digits (ids read from odd sysfs files).
    write(doc(entry("B", "2.0.0")));
    // The subsystem vendor id passed in is eight digits, and the key carries the same eight digits
    // in its third part, so long ids are neither cut nor padded.
    expect(read("DED1-1234-FFFFFFFF-ABCD-abcd", kMaxCatalogEntries, "FFFFFFFF", "ABCD"),
           {{"B", "2.0.0", "B.1", "B.2", "B.3"}}, "long subsystem id");
}

TEST_F(Catalog, StopsAtTheCallersCapacity) {
    std::string body;
    // 150 matching entries exceed the capacity, and the last one kept is E99, the hundredth; the
    // late element after all of them must not touch it.
    for (int i = 0; i < 150; ++i) body += entry("E" + std::to_string(i), "1.0." + std::to_string(i));
    write(doc(body + "<late rom=\"9.9.9\" fwFile1=\"late.1\"/>"));
    auto got = read(kKey, kMaxCatalogEntries);
    ASSERT_EQ(got.size(), kMaxCatalogEntries);
    EXPECT_EQ(got.back().pxmlName, OptText("E99"));
    EXPECT_EQ(got.back().pxmlRom, OptText("1.0.99"));  // the late element reaches no stored entry

    // Room for one: the first match is kept; a later match and what follows
    // it change nothing, but what comes before the second match still counts.
    write(doc(entry("A", "1.0.0") + "<p fwFile3=\"patched.3\"/>" + entry("B", "2.0.0") +
              "<p rom=\"7.7.7\"/>"));
    expect(read(kKey, 1), {{"A", "1.0.0", "A.1", "A.2", "patched.3"}}, "capacity one");
    // Capacity zero still reads successfully and gives no entries.
    expect(read(kKey, 0), {}, "capacity zero");
}

TEST_F(Catalog, AttributesAfterSubdevidThatFeedTheCarryOverAreReadPerAdapter) {
    // "name" after "subdevid" is read only when that element matched, so the
    // following unnamed element is named differently for different adapters.
    write(doc("<fw venid=\"DED1\" devid=\"1234\" subvenid=\"x\" DEVICE_TYPE=\"abcd\" subdevid=\"x\" name=\"late\" "
              "rom=\"1.0.0\"/>"
              "<fw devid=\"5678\" subdevid=\"x\" rom=\"2.0.0\"/>"
              "<fw devid=\"1234\" subdevid=\"x\" rom=\"3.0.0\"/>"));
    auto cache = CatalogCache::load(path_);
    ASSERT_NE(cache, nullptr);
    // A catalog whose carry-over depends on which elements matched is not indexed, so the cache
    // reads the file again for each lookup.
    EXPECT_FALSE(cache->indexed());
    // For kKey the first element matches, so its late "name" is read and carried to the third
    // element; the first entry stays unnamed because its entry was appended at subdevid, before
    // "name" came.
    expect(read(kKey), {{nullptr, "1.0.0"}, {"late", "3.0.0"}}, "first element matched");
    // For devid 5678 the first element did not match, so "late" is never read and the second
    // element's entry has no name.
    expect(read("DED1-5678-DED1-ABCD-abcd"), {{nullptr, "2.0.0"}}, "first element did not match");
}

TEST_F(Catalog, HugeValuesAndManyElements) {
    // A one-mebibyte name and image plus 3000 empty elements after the entry check that long
    // values are kept whole and many elements cost no entries.
    std::string big(1 << 20, 'v');
    std::string body = "<fw name=\"" + big + "\" venid=\"DED1\" devid=\"1234\" subvenid=\"x\" DEVICE_TYPE=\"abcd\" "
                       "subdevid=\"x\" rom=\"1.2.3\" fwFile1=\"" + big + "\"/>";
    for (int i = 0; i < 3000; ++i) body += "<x a=\"" + std::to_string(i) + "\"/>";
    write(doc(body));
    auto got = read();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pxmlName->size(), big.size());
    EXPECT_EQ(got[0].pxmlRom, OptText("1.2.3"));

    // Past its memory budget the cache reads the catalog for each lookup,
    // with the same result.
    std::string many;
    // 2000 non-matching entries with names over a hundred characters push the catalog past a 256
    // KiB budget, so the cache stays unindexed and must still find A first when capacity is one.
    for (int i = 0; i < 2000; ++i) many += entry("N" + std::string(100, 'n'), "1.0.0", "9999");
    write(doc(many + entry("A", "3.0.0") + entry("B", "3.1.0")));
    auto cache = CatalogCache::load(path_, 256 * 1024);
    ASSERT_NE(cache, nullptr);
    EXPECT_FALSE(cache->indexed());
    std::vector<XMLFW_INFO> first;
    EXPECT_EQ(cache->lookup(kKey, kSubVen, kSubDev, first, 1), 1u);
    expect(first, {{"A", "3.0.0", "A.1", "A.2", "A.3"}}, "over budget");
    // The same catalog under the default budget is indexed.
    EXPECT_TRUE(CatalogCache::load(path_)->indexed());
}

// A catalog given as bytes (a signed bundle's proven catalog) is parsed
// from those bytes only, never from the file; an indexed cache lets them go,
// one that reads again for each lookup keeps them.
TEST_F(Catalog, BytesAreKeptOnlyWhileLookupsReadThemAgain) {
    std::string many;
    for (int i = 0; i < 2000; ++i) many += entry("N" + std::to_string(i), "1.0.0", "9999");
    // The bytes and the file on disk hold different catalogs, so finding A and not Z shows the
    // lookup read only the bytes.
    auto bytes = std::make_shared<const std::string>(doc(many + entry("A", "3.0.0")));
    write(doc(entry("Z", "9.9.9")));  // the file says something else
    for (std::size_t budget : {std::size_t{64 * 1024}, CatalogCache::kMemoryBudget}) {
        auto cache = CatalogCache::load(CatalogSource(path_, bytes), budget);
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(cache->indexed(), budget == CatalogCache::kMemoryBudget);
        // An indexed cache leaves the test as the only owner of the bytes, a use count of 1; an
        // unindexed one holds a second reference to read them again on each lookup.
        EXPECT_EQ(bytes.use_count(), cache->indexed() ? 1 : 2) << "budget " << budget;
        std::vector<XMLFW_INFO> got;
        EXPECT_EQ(cache->lookup(kKey, kSubVen, kSubDev, got, kMaxCatalogEntries), 1u);
        expect(got, {{"A", "3.0.0", "A.1", "A.2", "A.3"}}, "budget " + std::to_string(budget));
    }
}

// Random catalogs built from the attributes the reader knows, in any order
// and nesting: the cached lookup must give what the direct reading gives.
TEST_F(Catalog, CachedLookupEqualsDirectReadingOnRandomCatalogs) {
    // A fixed seed makes every round, and any failure message with its XML, the same from run to
    // run.
    std::mt19937 rng(20904);
    const std::vector<std::string> names = {"name", "venid", "devid", "subvenid", "subdevid", "DEVICE_TYPE",
                                            "rom",  "fwFile1", "fwFile2", "fwFile3", "other"};
    // Mostly values that match some adapter, sometimes odd ones.
    const std::vector<std::string> odd = {"D1", "x", "", "-", "DED1-1234", "0xDED1"};
    // About one value in six is odd, such as a prefixed or short vendor id, an empty string or a
    // dash; the rest are mostly ids that match one of the keys below.
    auto value_for = [&](const std::string& n) -> std::string {
        if (rng() % 6 == 0) return odd[rng() % odd.size()];
        if (n == "venid") return rng() % 2 ? "DED1" : "ded1";
        if (n == "devid") return rng() % 2 ? "1234" : "5678";
        if (n == "DEVICE_TYPE") return std::vector<std::string>{"abcd", "ABCD", "ab-cd"}[rng() % 3];
        return n + std::to_string(rng() % 100);
    };
    // The keys differ in device id, device type, case and blank padding, and include one whose
    // device id repeats the vendor id, so each catalog is looked up for several identities.
    const std::vector<std::string> keys = {kKey, "DED1-5678-DED1-ABCD-abcd", "DED1-1234-DED1-ABCD-ab-cd",
                                           "DED1-DED1-DED1-ABCD-abcd", "ded1-1234-ded1-abcd-ABCD",
                                           "  D1-1234-DED1-ABCD-abcd"};
    int indexed = 0, several = 0;
    for (int round = 0; round < 300; ++round) {
        // In even rounds attributes are sorted into groups: carry-over ones first, then subdevid,
        // then rom, images and "other". stable_sort keeps the shuffled order within each group;
        // odd rounds keep any order, which allows the adapter-dependent carry-over that defeats
        // the index.
        const bool regular = round % 2 == 0;  // carry-over attributes before subdevid only
        std::ostringstream xml;
        xml << "<root>";
        int elements = 1 + static_cast<int>(rng() % 25);
        for (int e = 0; e < elements; ++e) {
            std::vector<std::string> attrs;
            for (const auto& n : names)
                if (rng() % 3 == 0) attrs.push_back(n);
            std::shuffle(attrs.begin(), attrs.end(), rng);
            if (regular) {
                auto group = [](const std::string& n) {
                    if (n == "subdevid") return 1;
                    if (n == "rom" || n.rfind("fwFile", 0) == 0) return 2;
                    return n == "other" ? 2 : 0;
                };
                std::stable_sort(attrs.begin(), attrs.end(),
                                 [&](const std::string& a, const std::string& b) { return group(a) < group(b); });
            }
            xml << "<e" << e;
            for (const auto& a : attrs) xml << " " << a << "=\"" << value_for(a) << "\"";
            // One element in four is left open, so later elements nest inside it and the closing
            // root tag then no longer matches; both readings must treat the resulting parse error
            // alike.
            xml << (rng() % 4 == 0 ? ">" : "/>");
        }
        xml << "</root>";
        write(xml.str());
        auto cache = CatalogCache::load(path_);
        ASSERT_NE(cache, nullptr);
        indexed += cache->indexed() ? 1 : 0;
        for (const auto& key : keys) {
            // Capacities 1 and 2 cut the reading short at different points, and kMaxCatalogEntries
            // lets it run to the end.
            for (std::size_t capacity : {std::size_t{1}, std::size_t{2}, kMaxCatalogEntries}) {
                std::vector<XMLFW_INFO> direct, cached;
                ASSERT_TRUE(read_catalog_entries(path_, key, kSubVen, kSubDev, direct, capacity));
                ASSERT_TRUE(cache->lookup(key, kSubVen, kSubDev, cached, capacity).has_value());
                ASSERT_EQ(show(cached), show(direct)) << "round " << round << " key " << key << " capacity "
                                                      << capacity << "\n" << xml.str();
                // Counts lookups with more than one entry, so the check at the end can show that
                // order and carry-over between entries were exercised.
                several += direct.size() > 1 ? 1 : 0;
            }
        }
    }
    EXPECT_GT(indexed, 100);  // most catalogs are answered from the index
    EXPECT_GT(several, 100);  // and many lookups find several entries
}

TEST_F(Catalog, LookupThroughRunStateReadsTheCatalogOnceAndClearsTheRecord) {
    const fs::path old = fs::current_path();
    fs::create_directories(dir_ / "nic_fw");
    fs::current_path(dir_);
    // The catalog is read by the relative path nic_fw/NICFWData.xml, which is why the working
    // directory moves into the test directory and is restored at the end.
    std::ofstream("nic_fw/NICFWData.xml") << doc(entry("A", "1.0.0") + entry("B", "2.0.0", "5678"));

    RunState st;
    std::vector<XMLFW_INFO> record;
    int32_t count = -1;
    // Room for one entry: the call returns the count and also stores it in count, and the record
    // holds the first matching entry.
    EXPECT_EQ(read_NIC_FW_xml_file(st, kKey, kSubVen, kSubDev, record, 1, count), 1);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0].pxmlFwImage, OptText("A.1"));

    // The catalog is now held: changing the file changes nothing for this run.
    fs::remove("nic_fw/NICFWData.xml");
    EXPECT_EQ(read_NIC_FW_xml_file(st, "DED1-5678-DED1-ABCD-abcd", kSubVen, kSubDev, record, 1, count), 1);
    EXPECT_EQ(record[0].pxmlName, OptText("B"));
    // A device without a match leaves nothing of the previous device behind.
    EXPECT_EQ(read_NIC_FW_xml_file(st, "DED1-0000-DED1-ABCD-abcd", kSubVen, kSubDev, record, 1, count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(record.empty());
    fs::current_path(old);
}

TEST_F(Catalog, MissingCatalogLogsAndEndsTheRun) {
    const fs::path old = fs::current_path();
    fs::current_path(dir_);
    {
        RunState st;
        // The log stream is opened for appending in the test directory, and the log is read back
        // only after the block, once the RunState is gone.
        st.log.stream = std::fopen("events.log", "a");
        std::vector<XMLFW_INFO> record;
        int32_t count = 0;
        try {
            read_NIC_FW_xml_file(st, kKey, kSubVen, kSubDev, record, kMaxCatalogEntries, count);
            ADD_FAILURE() << "the run goes on without its catalog";
        } catch (const RunStop& stop) {
            EXPECT_EQ(stop.status, 1);
            // A missing catalog throws RunStop with status 1 instead of returning; reaching the
            // next statement after the call counts as a failure.
            EXPECT_EQ(stop.reason, "the catalog nic_fw/NICFWData.xml could not be read");
        }
    }
    const std::string line = testutil::slurp("events.log");
    // The line starts with the level tag padded with blanks to eleven characters.
    EXPECT_EQ(line.substr(0, 11), "[ERROR]    ");
    EXPECT_NE(line.find("] Unable to open nic_fw/NICFWData.xml\n\n"), std::string::npos) << line;
    fs::current_path(old);
}

}  // namespace
