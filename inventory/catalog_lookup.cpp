// qelvex's catalog lookup: the reader of catalog/catalog_reader.cpp on the
// run state, with the catalog read once per run and the event log told when
// it cannot be opened.
#include <optional>

#include "inventory/catalog_lookup.h"
#include "catalog/catalog_reader.h"
#include "run/console.h"
#include "run/run_state.h"
#include "policy/bundle_guard.h"

int read_NIC_FW_xml_file(RunState& st, const std::string& pciIdString, const std::string& sub_ven_id,
                         const std::string& sub_dev_id, std::vector<XMLFW_INFO>& pXmlFwInfo, std::size_t capacity,
                         int32_t& match_count) {
    pXmlFwInfo.clear();
    match_count = 0;
    std::optional<std::size_t> found;
    if (!st.catalog) {
        // With trusted keys, the catalog's proven bytes are what is parsed.
        const std::string path = catalog_path(st.bundle);
        st.catalog = st.bundle.checked()
                         ? CatalogCache::load(CatalogSource(path, proven_catalog(st)))
                         : CatalogCache::load(path);
        // The list of the tool's files was made from the same bytes when the
        // bundle was verified; the cache keeps them itself for as long as
        // its lookups read them, and no longer.
        if (st.bundle.tool_files) st.bundle.catalog.reset();
    }
    if (st.catalog) found = st.catalog->lookup(pciIdString, sub_ven_id, sub_dev_id, pXmlFwInfo, capacity);
    if (!found) {
        const std::string path = catalog_path(st.bundle);
        log_event(st.log, TAG_ERROR, "Unable to open %s\n", path.c_str());
        throw RunStop{1, "the catalog " + path + " could not be read"};
    }
    match_count = static_cast<int32_t>(*found);
    return match_count != 0 ? 1 : 0;
}
