// Firmware catalog reader: the entries of "nic_fw/NICFWData.xml" that match
// one adapter key.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "front/run_state.h"

// Appends the catalog entries that match `pciIdString` to `pXmlFwInfo` (at
// most `capacity` of them) and counts them into the entry count of adapter
// st.nic_count. Uses st.sub_ven_id_new / st.sub_dev_id_new. Returns 1 when
// the adapter has at least one entry afterwards, else 0. When the catalog
// cannot be opened, logs "Unable to open %s\n" and ends the process with
// status 1.
//
// `match_count` receives the number of matching entries (the adapter's
// fw_count as the reading counts it).
int read_NIC_FW_xml_file(RunState& st, const std::string& pciIdString, std::vector<XMLFW_INFO>& pXmlFwInfo,
                         std::size_t capacity, int32_t& match_count);
