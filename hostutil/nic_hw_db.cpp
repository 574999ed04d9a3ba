// Adapter hardware database: the maker's adapter models by their four PCI
// ids, a deep copy of a model for the caller with its INF name decoded, and
// the release of the driver and address records.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <span>

#include "hostutil/host_utilities.h"
#include "hostutil/encode_string.h"

namespace {

// Unit name passed to malloc_failed, which prints it in its "ERROR: malloc failed (errno=%d),
// %s,%d" message. It names the shared unit the report is filed under, and is the same for every
// allocation site below.
constexpr const char* kUnitName = "common_utilities";
// Fixed line numbers handed to malloc_failed, one for each allocation site, so each failing copy
// prints its own number. They are plain constants and do not follow __LINE__, so moving code in
// this file leaves the printed numbers unchanged. Example: a failed OEM text copy prints
// "common_utilities,845".
constexpr int kRecordAllocLine = 840;
constexpr int kOemCopyLine = 845;
constexpr int kPcaCopyLine = 848;
constexpr int kSparesCopyLine = 851;
constexpr int kBoardRevCopyLine = 854;
constexpr int kPortTypeCopyLine = 857;
// The six text copies of get_db_struct_info use these constants in the order of the record's text
// fields. A new text field needs its own constant here and a copy_text call that passes it.
constexpr int kBusTypeCopyLine = 860;

// One model as written below; inf holds inf_len substituted bytes.
struct nic_hw_row {
    // The four ids form the lookup key. get_nic_hw_info tests all four for equality, so a row
    // answers only when vendor, device and both subsystem ids all match exactly.
    int32_t pci_ven;
    int32_t pci_dev;
    int32_t pci_sub_ven;
    int32_t pci_sub_dev;
    // The texts point at string literals of the table. The row owns none of them, and
    // get_db_struct_info copies each one into an owned optional string of the caller's record.
    const char* poem;
    const char* ppca_part_number;
    const char* pspares_part_number;
    const char* pboard_rev;
    const char* pport_type;
    const char* pbus_type;
    // Number of bytes of inf to copy and decode. The bytes are never scanned for a terminator, so
    // this count alone bounds the name. inf_names_fit holds it to 0 through kInfNameSize - 1, that
    // is 0 to 59.
    int32_t inf_len;
    // Substituted bytes, readable only after decode_string. Rows whose inf_len is 0 carry an empty
    // literal, and nothing of it is copied.
    const char* inf;
};

// The INF names are kept substituted through the codec's encoding table.
constexpr nic_hw_row kNicHwTable[] = {
    {0xDED1, 0x0100, 0xDED1, 0x1000, "Dediv Rovi-Zuri", "PCA-ZD0100-001", "SP-ZD0100-001", "A0", "1x QSFP28", "PCIe Gen3 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\x04\x74\x9b\xf5\xd1"},  // 0
    {0xDED1, 0x0100, 0xDED1, 0x1001, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0100-002", "SP-ZD0100-002", "A1", "1x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\x04\x1f\x74\x9b\xf5\xd1"},  // 1
    {0xDED1, 0x0100, 0xDED1, 0x1002, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0100-003", "SP-ZD0100-003", "B0", "1x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\x04\x5c\x74\x9b\xf5\xd1"},  // 2
    {0xDED1, 0x0100, 0xDED1, 0x1003, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0100-004", "SP-ZD0100-004", "B1", "1x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\x04\x8b\x74\x9b\xf5\xd1"},  // 3
    {0xDED1, 0x0100, 0xDED1, 0x1004, "Dediv Rovi-Zuri", "PCA-ZD0100-005", "SP-ZD0100-005", "C0", "1x QSFP28", "PCIe Gen3 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\x04\x74\x9b\xf5\xd1"},  // 4
    {0xDED1, 0x0100, 0xDED1, 0x1005, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0100-006", "SP-ZD0100-006", "A0", "1x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\x04\x1f\x74\x9b\xf5\xd1"},  // 5
    {0xDED1, 0x0100, 0xDED1, 0x1006, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0100-007", "SP-ZD0100-007", "A1", "1x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\x04\x5c\x74\x9b\xf5\xd1"},  // 6
    {0xDED1, 0x0100, 0xDED1, 0x1007, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0100-008", "SP-ZD0100-008", "B0", "1x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\x04\x8b\x74\x9b\xf5\xd1"},  // 7
    {0xDED1, 0x0100, 0xDED1, 0x1008, "Dediv Rovi-Zuri", "PCA-ZD0100-009", "SP-ZD0100-009", "B1", "1x QSFP28", "PCIe Gen3 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\x04\x74\x9b\xf5\xd1"},  // 8
    {0xDED1, 0x0100, 0xDED1, 0x1009, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0100-010", "SP-ZD0100-010", "C0", "1x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\x04\x1f\x74\x9b\xf5\xd1"},  // 9
    {0xDED1, 0x0100, 0xDED1, 0x100A, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0100-011", "SP-ZD0100-011", "A0", "1x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\x04\x5c\x74\x9b\xf5\xd1"},  // 10
    {0xDED1, 0x0100, 0xDED1, 0x100B, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0100-012", "SP-ZD0100-012", "A1", "1x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\x04\x8b\x74\x9b\xf5\xd1"},  // 11
    {0xDED1, 0x0100, 0xDED1, 0x100C, "Dediv Rovi-Zuri", "PCA-ZD0100-013", "SP-ZD0100-013", "B0", "1x QSFP28", "PCIe Gen3 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\x04\x74\x9b\xf5\xd1"},  // 12
    {0xDED1, 0x0100, 0xDED1, 0x100D, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0100-014", "SP-ZD0100-014", "B1", "1x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\x04\x1f\x74\x9b\xf5\xd1"},  // 13
    {0xDED1, 0x0101, 0xDED1, 0x1100, "Dediv Rovi-Zuri", "PCA-ZD0101-001", "SP-ZD0101-001", "A0", "2x QSFP28", "PCIe Gen3 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\xee\x74\x9b\xf5\xd1"},  // 14
    {0xDED1, 0x0101, 0xDED1, 0x1101, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0101-002", "SP-ZD0101-002", "A1", "2x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\xee\x1f\x74\x9b\xf5\xd1"},  // 15
    {0xDED1, 0x0101, 0xDED1, 0x1102, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0101-003", "SP-ZD0101-003", "B0", "2x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\xee\x5c\x74\x9b\xf5\xd1"},  // 16
    {0xDED1, 0x0101, 0xDED1, 0x1103, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0101-004", "SP-ZD0101-004", "B1", "2x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\xee\x8b\x74\x9b\xf5\xd1"},  // 17
    {0xDED1, 0x0101, 0xDED1, 0x1104, "Dediv Rovi-Zuri", "PCA-ZD0101-005", "SP-ZD0101-005", "C0", "2x QSFP28", "PCIe Gen3 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\xee\x74\x9b\xf5\xd1"},  // 18
    {0xDED1, 0x0101, 0xDED1, 0x1105, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0101-006", "SP-ZD0101-006", "A0", "2x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\xee\x1f\x74\x9b\xf5\xd1"},  // 19
    {0xDED1, 0x0101, 0xDED1, 0x1106, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0101-007", "SP-ZD0101-007", "A1", "2x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\xee\x5c\x74\x9b\xf5\xd1"},  // 20
    {0xDED1, 0x0101, 0xDED1, 0x1107, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0101-008", "SP-ZD0101-008", "B0", "2x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\xee\x8b\x74\x9b\xf5\xd1"},  // 21
    {0xDED1, 0x0101, 0xDED1, 0x1108, "Dediv Rovi-Zuri", "PCA-ZD0101-009", "SP-ZD0101-009", "B1", "2x QSFP28", "PCIe Gen3 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\xee\x74\x9b\xf5\xd1"},  // 22
    {0xDED1, 0x0101, 0xDED1, 0x1109, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0101-010", "SP-ZD0101-010", "C0", "2x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\xee\x1f\x74\x9b\xf5\xd1"},  // 23
    {0xDED1, 0x0101, 0xDED1, 0x110A, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0101-011", "SP-ZD0101-011", "A0", "2x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\xee\x5c\x74\x9b\xf5\xd1"},  // 24
    {0xDED1, 0x0101, 0xDED1, 0x110B, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0101-012", "SP-ZD0101-012", "A1", "2x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\xee\x8b\x74\x9b\xf5\xd1"},  // 25
    {0xDED1, 0x0101, 0xDED1, 0x110C, "Dediv Rovi-Zuri", "PCA-ZD0101-013", "SP-ZD0101-013", "B0", "2x QSFP28", "PCIe Gen3 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\xee\x74\x9b\xf5\xd1"},  // 26
    {0xDED1, 0x0101, 0xDED1, 0x110D, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0101-014", "SP-ZD0101-014", "B1", "2x QSFP28", "PCIe Gen3 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\xee\x1f\x74\x9b\xf5\xd1"},  // 27
    {0xDED1, 0x0200, 0xDED1, 0x1200, "Dediv Rovi-Zuri", "PCA-ZD0200-001", "SP-ZD0200-001", "A0", "1x QSFP56", "PCIe Gen4 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\x04\x74\x9b\xf5\xd1"},  // 28
    {0xDED1, 0x0200, 0xDED1, 0x1201, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0200-002", "SP-ZD0200-002", "A1", "1x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\x04\x1f\x74\x9b\xf5\xd1"},  // 29
    {0xDED1, 0x0200, 0xDED1, 0x1202, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0200-003", "SP-ZD0200-003", "B0", "1x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\x04\x5c\x74\x9b\xf5\xd1"},  // 30
    {0xDED1, 0x0200, 0xDED1, 0x1203, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0200-004", "SP-ZD0200-004", "B1", "1x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\x04\x8b\x74\x9b\xf5\xd1"},  // 31
    {0xDED1, 0x0200, 0xDED1, 0x1204, "Dediv Rovi-Zuri", "PCA-ZD0200-005", "SP-ZD0200-005", "C0", "1x QSFP56", "PCIe Gen4 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\x04\x74\x9b\xf5\xd1"},  // 32
    {0xDED1, 0x0200, 0xDED1, 0x1205, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0200-006", "SP-ZD0200-006", "A0", "1x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\x04\x1f\x74\x9b\xf5\xd1"},  // 33
    {0xDED1, 0x0200, 0xDED1, 0x1206, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0200-007", "SP-ZD0200-007", "A1", "1x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\x04\x5c\x74\x9b\xf5\xd1"},  // 34
    {0xDED1, 0x0200, 0xDED1, 0x1207, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0200-008", "SP-ZD0200-008", "B0", "1x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\x04\x8b\x74\x9b\xf5\xd1"},  // 35
    {0xDED1, 0x0200, 0xDED1, 0x1208, "Dediv Rovi-Zuri", "PCA-ZD0200-009", "SP-ZD0200-009", "B1", "1x QSFP56", "PCIe Gen4 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\x04\x74\x9b\xf5\xd1"},  // 36
    {0xDED1, 0x0200, 0xDED1, 0x1209, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0200-010", "SP-ZD0200-010", "C0", "1x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\x04\x1f\x74\x9b\xf5\xd1"},  // 37
    {0xDED1, 0x0200, 0xDED1, 0x120A, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0200-011", "SP-ZD0200-011", "A0", "1x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\x04\x5c\x74\x9b\xf5\xd1"},  // 38
    {0xDED1, 0x0200, 0xDED1, 0x120B, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0200-012", "SP-ZD0200-012", "A1", "1x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\x04\x8b\x74\x9b\xf5\xd1"},  // 39
    {0xDED1, 0x0200, 0xDED1, 0x120C, "Dediv Rovi-Zuri", "PCA-ZD0200-013", "SP-ZD0200-013", "B0", "1x QSFP56", "PCIe Gen4 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\x04\x74\x9b\xf5\xd1"},  // 40
    {0xDED1, 0x0200, 0xDED1, 0x120D, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0200-014", "SP-ZD0200-014", "B1", "1x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\x04\x1f\x74\x9b\xf5\xd1"},  // 41
    {0xDED1, 0x0201, 0xDED1, 0x1300, "Dediv Rovi-Zuri", "PCA-ZD0201-001", "SP-ZD0201-001", "A0", "2x QSFP56", "PCIe Gen4 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\xee\x74\x9b\xf5\xd1"},  // 42
    {0xDED1, 0x0201, 0xDED1, 0x1301, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0201-002", "SP-ZD0201-002", "A1", "2x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\xee\x1f\x74\x9b\xf5\xd1"},  // 43
    {0xDED1, 0x0201, 0xDED1, 0x1302, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0201-003", "SP-ZD0201-003", "B0", "2x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\xee\x5c\x74\x9b\xf5\xd1"},  // 44
    {0xDED1, 0x0201, 0xDED1, 0x1303, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0201-004", "SP-ZD0201-004", "B1", "2x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\xee\x8b\x74\x9b\xf5\xd1"},  // 45
    {0xDED1, 0x0201, 0xDED1, 0x1304, "Dediv Rovi-Zuri", "PCA-ZD0201-005", "SP-ZD0201-005", "C0", "2x QSFP56", "PCIe Gen4 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\xee\x74\x9b\xf5\xd1"},  // 46
    {0xDED1, 0x0201, 0xDED1, 0x1305, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0201-006", "SP-ZD0201-006", "A0", "2x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\xee\x1f\x74\x9b\xf5\xd1"},  // 47
    {0xDED1, 0x0201, 0xDED1, 0x1306, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0201-007", "SP-ZD0201-007", "A1", "2x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\xee\x5c\x74\x9b\xf5\xd1"},  // 48
    {0xDED1, 0x0201, 0xDED1, 0x1307, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0201-008", "SP-ZD0201-008", "B0", "2x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\xee\x8b\x74\x9b\xf5\xd1"},  // 49
    {0xDED1, 0x0201, 0xDED1, 0x1308, "Dediv Rovi-Zuri", "PCA-ZD0201-009", "SP-ZD0201-009", "B1", "2x QSFP56", "PCIe Gen4 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\xee\x74\x9b\xf5\xd1"},  // 50
    {0xDED1, 0x0201, 0xDED1, 0x1309, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0201-010", "SP-ZD0201-010", "C0", "2x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\xee\x1f\x74\x9b\xf5\xd1"},  // 51
    {0xDED1, 0x0201, 0xDED1, 0x130A, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0201-011", "SP-ZD0201-011", "A0", "2x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\xee\x5c\x74\x9b\xf5\xd1"},  // 52
    {0xDED1, 0x0201, 0xDED1, 0x130B, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0201-012", "SP-ZD0201-012", "A1", "2x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\xee\x8b\x74\x9b\xf5\xd1"},  // 53
    {0xDED1, 0x0201, 0xDED1, 0x130C, "Dediv Rovi-Zuri", "PCA-ZD0201-013", "SP-ZD0201-013", "B0", "2x QSFP56", "PCIe Gen4 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\xee\x74\x9b\xf5\xd1"},  // 54
    {0xDED1, 0x0201, 0xDED1, 0x130D, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0201-014", "SP-ZD0201-014", "B1", "2x QSFP56", "PCIe Gen4 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\x8a\x8a\xee\x1f\x74\x9b\xf5\xd1"},  // 55
    {0xDED1, 0x0250, 0xDED1, 0x1400, "Dediv Rovi-Zuri", "PCA-ZD0250-001", "SP-ZD0250-001", "A0", "4x SFP28", "PCIe Gen3 x8", 15, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\xc6\x7e\x74\x9b\xf5\xd1"},  // 56
    {0xDED1, 0x0250, 0xDED1, 0x1401, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0250-002", "SP-ZD0250-002", "A1", "4x SFP28", "PCIe Gen3 x8", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\xc6\x7e\x1f\x74\x9b\xf5\xd1"},  // 57
    {0xDED1, 0x0250, 0xDED1, 0x1402, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0250-003", "SP-ZD0250-003", "B0", "4x SFP28", "PCIe Gen3 x8", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\xc6\x7e\x5c\x74\x9b\xf5\xd1"},  // 58
    {0xDED1, 0x0250, 0xDED1, 0x1403, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0250-004", "SP-ZD0250-004", "B1", "4x SFP28", "PCIe Gen3 x8", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\xc6\x7e\x8b\x74\x9b\xf5\xd1"},  // 59
    {0xDED1, 0x0250, 0xDED1, 0x1404, "Dediv Rovi-Zuri", "PCA-ZD0250-005", "SP-ZD0250-005", "C0", "4x SFP28", "PCIe Gen3 x8", 15, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\xc6\x7e\x74\x9b\xf5\xd1"},  // 60
    {0xDED1, 0x0250, 0xDED1, 0x1405, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0250-006", "SP-ZD0250-006", "A0", "4x SFP28", "PCIe Gen3 x8", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\xc6\x7e\x1f\x74\x9b\xf5\xd1"},  // 61
    {0xDED1, 0x0250, 0xDED1, 0x1406, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0250-007", "SP-ZD0250-007", "A1", "4x SFP28", "PCIe Gen3 x8", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\xc6\x7e\x5c\x74\x9b\xf5\xd1"},  // 62
    {0xDED1, 0x0250, 0xDED1, 0x1407, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0250-008", "SP-ZD0250-008", "B0", "4x SFP28", "PCIe Gen3 x8", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\xc6\x7e\x8b\x74\x9b\xf5\xd1"},  // 63
    {0xDED1, 0x0250, 0xDED1, 0x1408, "Dediv Rovi-Zuri", "PCA-ZD0250-009", "SP-ZD0250-009", "B1", "4x SFP28", "PCIe Gen3 x8", 15, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\xc6\x7e\x74\x9b\xf5\xd1"},  // 64
    {0xDED1, 0x0250, 0xDED1, 0x1409, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0250-010", "SP-ZD0250-010", "C0", "4x SFP28", "PCIe Gen3 x8", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\xc6\x7e\x1f\x74\x9b\xf5\xd1"},  // 65
    {0xDED1, 0x0250, 0xDED1, 0x140A, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0250-011", "SP-ZD0250-011", "A0", "4x SFP28", "PCIe Gen3 x8", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\xc6\x7e\x5c\x74\x9b\xf5\xd1"},  // 66
    {0xDED1, 0x0250, 0xDED1, 0x140B, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0250-012", "SP-ZD0250-012", "A1", "4x SFP28", "PCIe Gen3 x8", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\xc6\x7e\x8b\x74\x9b\xf5\xd1"},  // 67
    {0xDED1, 0x0250, 0xDED1, 0x140C, "Dediv Rovi-Zuri", "PCA-ZD0250-013", "SP-ZD0250-013", "B0", "4x SFP28", "PCIe Gen3 x8", 15, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\xc6\x7e\x74\x9b\xf5\xd1"},  // 68
    {0xDED1, 0x0250, 0xDED1, 0x140D, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0250-014", "SP-ZD0250-014", "B1", "4x SFP28", "PCIe Gen3 x8", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x95\xc6\x7e\x1f\x74\x9b\xf5\xd1"},  // 69
    {0xDED1, 0x0400, 0xDED1, 0x1500, "Dediv Rovi-Zuri", "PCA-ZD0400-001", "SP-ZD0400-001", "A0", "1x OSFP", "PCIe Gen5 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\x04\x74\x9b\xf5\xd1"},  // 70
    {0xDED1, 0x0400, 0xDED1, 0x1501, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0400-002", "SP-ZD0400-002", "A1", "1x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\x04\x1f\x74\x9b\xf5\xd1"},  // 71
    {0xDED1, 0x0400, 0xDED1, 0x1502, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0400-003", "SP-ZD0400-003", "B0", "1x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\x04\x5c\x74\x9b\xf5\xd1"},  // 72
    {0xDED1, 0x0400, 0xDED1, 0x1503, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0400-004", "SP-ZD0400-004", "B1", "1x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\x04\x8b\x74\x9b\xf5\xd1"},  // 73
    {0xDED1, 0x0400, 0xDED1, 0x1504, "Dediv Rovi-Zuri", "PCA-ZD0400-005", "SP-ZD0400-005", "C0", "1x OSFP", "PCIe Gen5 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\x04\x74\x9b\xf5\xd1"},  // 74
    {0xDED1, 0x0400, 0xDED1, 0x1505, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0400-006", "SP-ZD0400-006", "A0", "1x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\x04\x1f\x74\x9b\xf5\xd1"},  // 75
    {0xDED1, 0x0400, 0xDED1, 0x1506, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0400-007", "SP-ZD0400-007", "A1", "1x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\x04\x5c\x74\x9b\xf5\xd1"},  // 76
    {0xDED1, 0x0400, 0xDED1, 0x1507, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0400-008", "SP-ZD0400-008", "B0", "1x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\x04\x8b\x74\x9b\xf5\xd1"},  // 77
    {0xDED1, 0x0400, 0xDED1, 0x1508, "Dediv Rovi-Zuri", "PCA-ZD0400-009", "SP-ZD0400-009", "B1", "1x OSFP", "PCIe Gen5 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\x04\x74\x9b\xf5\xd1"},  // 78
    {0xDED1, 0x0400, 0xDED1, 0x1509, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0400-010", "SP-ZD0400-010", "C0", "1x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\x04\x1f\x74\x9b\xf5\xd1"},  // 79
    {0xDED1, 0x0400, 0xDED1, 0x150A, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0400-011", "SP-ZD0400-011", "A0", "1x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\x04\x5c\x74\x9b\xf5\xd1"},  // 80
    {0xDED1, 0x0400, 0xDED1, 0x150B, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0400-012", "SP-ZD0400-012", "A1", "1x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\x04\x8b\x74\x9b\xf5\xd1"},  // 81
    {0xDED1, 0x0400, 0xDED1, 0x150C, "Dediv Rovi-Zuri", "PCA-ZD0400-013", "SP-ZD0400-013", "B0", "1x OSFP", "PCIe Gen5 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\x04\x74\x9b\xf5\xd1"},  // 82
    {0xDED1, 0x0400, 0xDED1, 0x150D, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0400-014", "SP-ZD0400-014", "B1", "1x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\x04\x1f\x74\x9b\xf5\xd1"},  // 83
    {0xDED1, 0x0401, 0xDED1, 0x1600, "Dediv Rovi-Zuri", "PCA-ZD0401-001", "SP-ZD0401-001", "A0", "2x OSFP", "PCIe Gen5 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\xee\x74\x9b\xf5\xd1"},  // 84
    {0xDED1, 0x0401, 0xDED1, 0x1601, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0401-002", "SP-ZD0401-002", "A1", "2x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\xee\x1f\x74\x9b\xf5\xd1"},  // 85
    {0xDED1, 0x0401, 0xDED1, 0x1602, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0401-003", "SP-ZD0401-003", "B0", "2x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\xee\x5c\x74\x9b\xf5\xd1"},  // 86
    {0xDED1, 0x0401, 0xDED1, 0x1603, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0401-004", "SP-ZD0401-004", "B1", "2x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\xee\x8b\x74\x9b\xf5\xd1"},  // 87
    {0xDED1, 0x0401, 0xDED1, 0x1604, "Dediv Rovi-Zuri", "PCA-ZD0401-005", "SP-ZD0401-005", "C0", "2x OSFP", "PCIe Gen5 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\xee\x74\x9b\xf5\xd1"},  // 88
    {0xDED1, 0x0401, 0xDED1, 0x1605, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0401-006", "SP-ZD0401-006", "A0", "2x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\xee\x1f\x74\x9b\xf5\xd1"},  // 89
    {0xDED1, 0x0401, 0xDED1, 0x1606, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0401-007", "SP-ZD0401-007", "A1", "2x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\xee\x5c\x74\x9b\xf5\xd1"},  // 90
    {0xDED1, 0x0401, 0xDED1, 0x1607, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0401-008", "SP-ZD0401-008", "B0", "2x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\xee\x8b\x74\x9b\xf5\xd1"},  // 91
    {0xDED1, 0x0401, 0xDED1, 0x1608, "Dediv Rovi-Zuri", "PCA-ZD0401-009", "SP-ZD0401-009", "B1", "2x OSFP", "PCIe Gen5 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\xee\x74\x9b\xf5\xd1"},  // 92
    {0xDED1, 0x0401, 0xDED1, 0x1609, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0401-010", "SP-ZD0401-010", "C0", "2x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\xee\x1f\x74\x9b\xf5\xd1"},  // 93
    {0xDED1, 0x0401, 0xDED1, 0x160A, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0401-011", "SP-ZD0401-011", "A0", "2x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\xee\x5c\x74\x9b\xf5\xd1"},  // 94
    {0xDED1, 0x0401, 0xDED1, 0x160B, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0401-012", "SP-ZD0401-012", "A1", "2x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\xee\x8b\x74\x9b\xf5\xd1"},  // 95
    {0xDED1, 0x0401, 0xDED1, 0x160C, "Dediv Rovi-Zuri", "PCA-ZD0401-013", "SP-ZD0401-013", "B0", "2x OSFP", "PCIe Gen5 x16", 16, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\xee\x74\x9b\xf5\xd1"},  // 96
    {0xDED1, 0x0401, 0xDED1, 0x160D, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0401-014", "SP-ZD0401-014", "B1", "2x OSFP", "PCIe Gen5 x16", 17, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x5d\x8a\x8a\xee\x1f\x74\x9b\xf5\xd1"},  // 97
    {0xDED1, 0x0500, 0xDED1, 0x1700, "Dediv Rovi-Zuri", "PCA-ZD0500-001", "SP-ZD0500-001", "A0", "2x backplane", "PCIe Gen4 x16", 14, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\xe6\xcb\x74\x9b\xf5\xd1"},  // 98
    {0xDED1, 0x0500, 0xDED1, 0x1701, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0500-002", "SP-ZD0500-002", "A1", "2x backplane", "PCIe Gen4 x16", 15, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\xe6\xcb\x1f\x74\x9b\xf5\xd1"},  // 99
    {0xDED1, 0x0500, 0xDED1, 0x1702, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0500-003", "SP-ZD0500-003", "B0", "2x backplane", "PCIe Gen4 x16", 15, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\xe6\xcb\x5c\x74\x9b\xf5\xd1"},  // 100
    {0xDED1, 0x0500, 0xDED1, 0x1703, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0500-004", "SP-ZD0500-004", "B1", "2x backplane", "PCIe Gen4 x16", 15, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\xe6\xcb\x8b\x74\x9b\xf5\xd1"},  // 101
    {0xDED1, 0x0500, 0xDED1, 0x1704, "Dediv Rovi-Zuri", "PCA-ZD0500-005", "SP-ZD0500-005", "C0", "2x backplane", "PCIe Gen4 x16", 14, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\xe6\xcb\x74\x9b\xf5\xd1"},  // 102
    {0xDED1, 0x0500, 0xDED1, 0x1705, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0500-006", "SP-ZD0500-006", "A0", "2x backplane", "PCIe Gen4 x16", 15, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\xe6\xcb\x1f\x74\x9b\xf5\xd1"},  // 103
    {0xDED1, 0x0500, 0xDED1, 0x1706, "Dediv Rovi-Zuri OEM-B", "PCA-ZD0500-007", "SP-ZD0500-007", "A1", "2x backplane", "PCIe Gen4 x16", 15, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\xe6\xcb\x5c\x74\x9b\xf5\xd1"},  // 104
    {0xDED1, 0x0500, 0xDED1, 0x1707, "Dediv Rovi-Zuri OEM-C", "PCA-ZD0500-008", "SP-ZD0500-008", "B0", "2x backplane", "PCIe Gen4 x16", 15, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\xe6\xcb\x8b\x74\x9b\xf5\xd1"},  // 105
    {0xDED1, 0x0500, 0xDED1, 0x1708, "Dediv Rovi-Zuri", "PCA-ZD0500-009", "SP-ZD0500-009", "B1", "2x backplane", "PCIe Gen4 x16", 14, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\xe6\xcb\x74\x9b\xf5\xd1"},  // 106
    {0xDED1, 0x0500, 0xDED1, 0x1709, "Dediv Rovi-Zuri OEM-A", "PCA-ZD0500-010", "SP-ZD0500-010", "C0", "2x backplane", "PCIe Gen4 x16", 15, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\xe6\xcb\x1f\x74\x9b\xf5\xd1"},  // 107
    {0xDED1, 0x05FF, 0xDED1, 0x1F00, "Dediv Rovi-Zuri (engineering sample)", "PCA-ZD05FF-001", "SP-ZD05FF-001", "X0", "2x backplane", "PCIe Gen4 x16", 0, ""},  // 108
    {0xDED1, 0x05FF, 0xDED1, 0x1F01, "Dediv Rovi-Zuri (engineering sample)", "PCA-ZD05FF-002", "SP-ZD05FF-002", "X1", "2x backplane", "PCIe Gen4 x16", 0, ""},  // 109
    {0xDED1, 0x0100, 0xDED1, 0x1005, "Dediv Rovi-Zuri (re-listed)", "PCA-ZD0100-006", "SP-ZD0100-006", "D0", "1x QSFP28", "PCIe Gen3 x16", 19, "\xcb\x62\xee\xd1\x1f\x9e\xcb\xd1\x09\x8a\x8a\x04\x9e\xee\x8a\x74\x9b\xf5\xd1"},  // 110
};
// Rows are counted at compile time. Adding or removing a row without changing kNicHwRows in
// host_utilities.h stops the build.
static_assert(std::size(kNicHwTable) == kNicHwRows, "the database holds a fixed number of models");

// Evaluated at compile time over every row. It turns false as soon as one inf_len is negative or
// reaches kInfNameSize. For example, 60 would fill the 60-byte field and leave no byte for the
// terminator that decode_inf_string writes.
constexpr bool inf_names_fit() {
    for (const nic_hw_row& row : kNicHwTable) {
        // The cast comes after the negative test, so a negative length cannot wrap to a huge
        // size_t and slip past the upper bound.
        if (row.inf_len < 0 || static_cast<std::size_t>(row.inf_len) >= kInfNameSize) return false;
    }
    return true;
}
// This guarantee is what lets get_db_struct_info copy inf_len bytes into inf_name without a
// run-time bounds check.
static_assert(inf_names_fit(), "an INF name and its terminator must fit the name field");

// Copies one text of a model; an absent text stays absent.
void copy_text(opt_text_t& to, const char* from, int line) {
    // A null source clears the target, so the optional never keeps a text from an earlier value.
    if (from == nullptr) {
        to.reset();
        return;
    }
    // Building the std::string may throw std::bad_alloc. The handler turns that into
    // malloc_failed, which prints the unit and the given line and aborts. This function therefore
    // returns only with the text either copied or cleared.
    try {
        to = from;
    } catch (const std::bad_alloc&) {
        // malloc_failed is [[noreturn]], so control never leaves this handler with the optional in
        // a half-set state.
        malloc_failed(kUnitName, line);
    }
}

// The table `nic_hw` is constant data: nothing is allocated to look a model
// up. Result 0 with ppdbs pointing at the first row with all four ids, else
// 1 with ppdbs untouched.
int32_t get_nic_hw_info(const int32_t& pci_ven, const int32_t& pci_dev, const int32_t& pci_sub_ven,
                        const int32_t& pci_sub_dev, const nic_hw_row*& ppdbs) {
    // Linear scan over all kNicHwRows rows in table order. The first row whose four ids all match
    // wins, so when two rows carry the same ids, every caller sees the earlier one.
    for (const nic_hw_row& row : kNicHwTable) {
        if (row.pci_ven == pci_ven && row.pci_dev == pci_dev && row.pci_sub_ven == pci_sub_ven &&
            row.pci_sub_dev == pci_sub_dev) {
            // Points into the static table, which is valid for the life of the program. The caller
            // must never free it or write through it.
            ppdbs = &row;
            return 0;
        }
    }
    // On a miss the out pointer keeps whatever the caller put there. Both callers start it at
    // nullptr.
    return 1;
}

// Decodes an INF name in place and terminates it after `len` characters. A
// length that leaves no room for the terminator is held to the field.
void decode_inf_string(std::span<char> encoded_inf_name, int32_t len) {
    // A zero or negative length, or an empty span, leaves the field as it is, terminator included.
    // A record built from a row with inf_len 0 therefore keeps the all-zero inf_name of its
    // value-initialised field, which reads as an empty name.
    if (len <= 0 || encoded_inf_name.empty()) return;
    // The last byte of the span is kept for the terminator. For the 60-byte field, len 16 gives n
    // = 16, and len 75 gives n = 59.
    std::size_t n = std::min(static_cast<std::size_t>(len), encoded_inf_name.size() - 1);
    // The terminator goes at index n before decoding. decode_string touches only the first n
    // bytes, so the terminator stays in place.
    encoded_inf_name[n] = '\0';
    // n is at most len, which is a positive int32_t, so the cast back cannot overflow.
    decode_string(encoded_inf_name, static_cast<int32_t>(n));
}

}  // namespace

// Looks the ids up, then builds an owned copy whose texts do not point into the table, so the
// caller may keep or change it freely. The INF name is decoded only in the copy. Release it with
// free_db_struct_info, or simply let the unique_ptr go.
int32_t get_db_struct_info(const int32_t& ppci_ven, const int32_t& ppci_dev, const int32_t& ppci_sub_ven,
                           const int32_t& ppci_sub_dev, std::unique_ptr<nic_hw_db_t>& ppdbs) {
    const nic_hw_row* row = nullptr;
    // A miss clears ppdbs and drops any record it held, so a caller can never read a stale model
    // after a failed lookup.
    if (get_nic_hw_info(ppci_ven, ppci_dev, ppci_sub_ven, ppci_sub_dev, row) != 0) {
        ppdbs.reset();
        return 1;
    }
    try {
        // Value-initialises a new record and releases any record ppdbs held before. inf_name
        // starts all zero, so every byte after the copied name already acts as a terminator. A
        // failed allocation aborts through malloc_failed with kRecordAllocLine.
        ppdbs = std::make_unique<nic_hw_db_t>();
    } catch (const std::bad_alloc&) {
        malloc_failed(kUnitName, kRecordAllocLine);
    }
    nic_hw_db_t& copy = *ppdbs;
    // The ids are copied from the matched row. Since the lookup demanded equality, they equal the
    // four arguments.
    copy.pci_ven = row->pci_ven;
    copy.pci_dev = row->pci_dev;
    copy.pci_sub_ven = row->pci_sub_ven;
    copy.pci_sub_dev = row->pci_sub_dev;
    // inf_name_len keeps the row's count. The codec replaces each byte in place, one for one, so
    // the count also holds after decoding.
    copy.inf_name_len = row->inf_len;
    // Copies the substituted bytes as they are. inf_names_fit ensures there are at most 59 of
    // them, so they fit the 60-byte field with room left for the terminator.
    std::copy_n(row->inf, row->inf_len, copy.inf_name.begin());
    // Each text is copied into an owned string. A failed allocation aborts with that field's own
    // line constant, for example kOemCopyLine for the OEM text.
    copy_text(copy.poem, row->poem, kOemCopyLine);
    copy_text(copy.ppca_part_number, row->ppca_part_number, kPcaCopyLine);
    copy_text(copy.pspares_part_number, row->pspares_part_number, kSparesCopyLine);
    copy_text(copy.pboard_rev, row->pboard_rev, kBoardRevCopyLine);
    copy_text(copy.pport_type, row->pport_type, kPortTypeCopyLine);
    copy_text(copy.pbus_type, row->pbus_type, kBusTypeCopyLine);

    // Only the copy is decoded; the table stays substituted.
    decode_inf_string(copy.inf_name, copy.inf_name_len);
    // 0 is returned only after the whole record is filled and decoded. An allocation failure never
    // returns here, because malloc_failed aborts.
    return 0;
}

void free_db_struct_info(std::unique_ptr<nic_hw_db_t>* ppdbs) {
    // A null pointer or an empty unique_ptr leaves nothing to release. After one call *ppdbs is
    // none, so a second call returns at this guard.
    if (ppdbs == nullptr || !*ppdbs) return;
    nic_hw_db_t& record = **ppdbs;
    // The texts are cleared first. The record itself is then released by the unique_ptr reset that
    // follows.
    record.poem.reset();
    record.ppca_part_number.reset();
    record.pspares_part_number.reset();
    record.pboard_rev.reset();
    record.pport_type.reset();
    record.pbus_type.reset();
    ppdbs->reset();
}

int32_t non_zq_nic(const int32_t& ppci_ven, const int32_t& ppci_dev, const int32_t& ppci_sub_ven,
                   const int32_t& ppci_sub_dev) {
    const nic_hw_row* row = nullptr;
    // Reuses the lookup and discards the row. 0 means a model with these four ids is listed and 1
    // means none is. Nothing is allocated or copied.
    return get_nic_hw_info(ppci_ven, ppci_dev, ppci_sub_ven, ppci_sub_dev, row);
}

// Only the four texts are cleared. link_status keeps its value, so a reused record reports the
// last link state until it is set again.
void free_ethtool_info_members(ethtool_info& pet_info) {
    pet_info.pdriver_name.reset();
    pet_info.pdriver_version.reset();
    pet_info.pfirmware_version.reset();
    pet_info.pbus_info.reset();
}

// Only the six address texts are cleared. The prefix length, IPv6 scope and interface status keep
// their values until they are set again.
void free_dynamic_interface_info(dynamic_interface_info_t& pif) {
    pif.pip_addr.reset();
    pif.pnetmask.reset();
    pif.pbroadcast.reset();
    pif.pcurrent_mac.reset();
    pif.pipv6_addr.reset();
    pif.pipv6_shorthand_addr.reset();
}
