// Fuzz target: the firmware catalog reader, differentially. The input is a
// catalog file; for a few fixed adapter keys and entry capacities, the
// straight attribute-by-attribute reading and the lookup in the catalog as
// cached (indexed, and with a memory budget so small that it reads the file
// again) must hand out the same entries. Any difference traps.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "catalog/catalog_reader.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

struct AdapterKey {
    const char* key;
    const char* sub_ven;
    const char* sub_dev;
};

// An inventory key, the same in lower case, a key whose subsystem part
// occurs more than once, and one with short subsystem ids and no device type.
constexpr AdapterKey kKeys[] = {
    {"DED1-0100-DED1-1000-1000", "DED1", "1000"},
    {"ded1-0100-ded1-1000-abcd", "DED1", "1000"},
    {"DED1-DED1-DED1-DED1-DED1-DED1", "DED1", "DED1"},
    {"  D1-  D1-  D1-", "D1", "D1"},
};
// The inventory's catalog scratch, the deferred update's one-entry record,
// and one in between.
constexpr std::size_t kCapacities[] = {kMaxCatalogEntries, 1, 3};
// A budget small enough to send the larger catalogs to the re-reading path
// (a budget of 0 sends every catalog with a matchable element there).
constexpr std::size_t kSmallBudget = 2048;

// The catalog file: a memory file of this process, named through /proc.
int g_fd = -1;
std::string g_path;

bool same(const XMLFW_INFO& a, const XMLFW_INFO& b) {
    return a.pxmlName == b.pxmlName && a.pxmlVenId == b.pxmlVenId && a.pxmlDevId == b.pxmlDevId &&
           a.pxmlSubVenId == b.pxmlSubVenId && a.pxmlSubDevId == b.pxmlSubDevId && a.pxmlRom == b.pxmlRom &&
           a.pxmlFwImage == b.pxmlFwImage && a.pxmlFwImage2 == b.pxmlFwImage2 && a.pxmlFwImage3 == b.pxmlFwImage3 &&
           a.pxmlPSID == b.pxmlPSID;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_fd = memfd_create("qelvex-fuzz-catalog", 0);
    if (g_fd < 0) std::abort();
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    const AdapterKey& rotating = kKeys[data[0] % std::size(kKeys)];
    const std::size_t some_capacity = kCapacities[data[size - 1] % std::size(kCapacities)];

    const auto indexed = CatalogCache::load(g_path);
    const auto small = CatalogCache::load(g_path, kSmallBudget);
    const auto rereading = CatalogCache::load(g_path, 0);
    FUZZ_CHECK(indexed && small && rereading);

    for (const AdapterKey& k : kKeys) {
        // The straight reading at the inventory's capacity; a smaller
        // capacity keeps the first entries of it, with the same values.
        std::vector<XMLFW_INFO> straight;
        FUZZ_CHECK(read_catalog_entries(g_path, k.key, k.sub_ven, k.sub_dev, straight, kMaxCatalogEntries));
        FUZZ_CHECK(straight.size() <= kMaxCatalogEntries);
        if (&k == &rotating) {
            std::vector<XMLFW_INFO> fewer;
            FUZZ_CHECK(read_catalog_entries(g_path, k.key, k.sub_ven, k.sub_dev, fewer, some_capacity));
            FUZZ_CHECK(fewer.size() == std::min(straight.size(), some_capacity));
            for (std::size_t i = 0; i < fewer.size(); ++i) FUZZ_CHECK(same(fewer[i], straight[i]));
        }

        auto compare = [&](const CatalogCache& cache, std::size_t capacity) {
            std::vector<XMLFW_INFO> cached;
            const std::optional<std::size_t> count = cache.lookup(k.key, k.sub_ven, k.sub_dev, cached, capacity);
            FUZZ_CHECK(count && *count == cached.size());
            FUZZ_CHECK(cached.size() == std::min(straight.size(), capacity));
            for (std::size_t i = 0; i < cached.size(); ++i) FUZZ_CHECK(same(cached[i], straight[i]));
        };
        for (std::size_t capacity : kCapacities) compare(*indexed, capacity);
        compare(*small, some_capacity);
        if (&k == &rotating) compare(*rereading, some_capacity);
    }
    return 0;
}
