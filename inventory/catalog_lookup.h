// qelvex's catalog lookup on the run state: the catalog reader of
// catalog/catalog_reader.h with the catalog read once per run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "catalog/catalog_entry.h"
#include "run/run_state.h"

// Appends the catalog entries that match `pciIdString` to `pXmlFwInfo` (at
// most `capacity` of them; further matching elements change nothing). The
// vector is cleared first, so no value of an earlier lookup survives.
// `sub_ven_id` and `sub_dev_id` are the adapter's subsystem ids as "%04X",
// which the reader takes in place of the catalog's own. Returns 1 when at least one entry
// matched, else 0. The catalog is read once per run, at the first lookup, and
// kept in st.catalog. When the catalog cannot be opened, logs
// "Unable to open %s\n" and ends the process with status 1.
//
// `match_count` receives the number of matching entries kept (the adapter's
// fw_count; equal to pXmlFwInfo.size()). The adapter table is not touched:
// the caller stores the entries.
int read_NIC_FW_xml_file(RunState& st, const std::string& pciIdString, const std::string& sub_ven_id,
                         const std::string& sub_dev_id, std::vector<XMLFW_INFO>& pXmlFwInfo, std::size_t capacity,
                         int32_t& match_count);
