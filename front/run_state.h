// Process-wide state of one qelvex run: the run-state flag word, the adapter
// table, the counters and the fixed names. One RunState lives in main() and is
// handed to every flow, so the path of data from the command line to the
// adapters is visible in the function signatures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/opt_text.h"

// ---- Run-state flag word bits -------------------------------------------------
// Low byte: options from the command line. Second byte: outcome bits set by the
// flows. Bits are only ever set.
inline constexpr int32_t FLAG_SHOW_CURRENT = 0x0001;    // -c
inline constexpr int32_t FLAG_SILENT = 0x0002;          // -s
inline constexpr int32_t FLAG_FORCE = 0x0004;           // -f, -F
inline constexpr int32_t FLAG_OPT_P = 0x0008;           // -p
inline constexpr int32_t FLAG_ASSUME_DEFAULT = 0x0010;  // -y
inline constexpr int32_t FLAG_DISCOVER = 0x0020;        // -d
inline constexpr int32_t FLAG_FROM_REPORT = 0x0040;     // -u
inline constexpr int32_t FLAG_USER_CANCELLED = 0x0100;
inline constexpr int32_t FLAG_FLASH_FAILED = 0x0200;
inline constexpr int32_t FLAG_FLASHED = 0x0400;
inline constexpr int32_t FLAG_STOP_SELECTING = 0x0800;
inline constexpr int32_t FLAG_NOTICE_SHOWN = 0x1000;

// ---- Adapter flags ------------------------------------------------------------
inline constexpr int32_t NIC_FW_KNOWN = 0x1;
inline constexpr int32_t NIC_SELECTED = 0x2;

// ---- Limits users can observe -----------------------------------------------
// (the catalog limits are in catalog/catalog_entry.h, the report limits in
// catalog/report_plan.h)
inline constexpr std::size_t kMessageSize = 500;        // shared message line, prompt buffers
inline constexpr std::size_t kLineSize = 500;           // output line pieces (499 characters)
inline constexpr std::size_t kPathSize = 4096;          // report path, scratch buffers
inline constexpr std::size_t kImagePathSize = 1000;     // "./nic_fw/" + image name

// ---- Fixed names --------------------------------------------------------------
inline constexpr const char* g_FwDir = "./nic_fw/";
inline constexpr const char* g_XMLFwFile = "nic_fw/NICFWData.xml";
inline constexpr const char* g_XMLDiscoveryReportDefault = "nicdiscovery.xml";
inline constexpr const char* g_EventLogFile = "dediv_ZED.log";
inline constexpr std::array<int, 1> class_code = {0x0208};
inline constexpr const char* g_ProductTitle = "Tavrelon";

// One matching catalog entry as the adapter table keeps it.
struct FwEntry {
    int32_t uFwROMmaj = 0;
    uint32_t uFwROMmin = 0;
    uint32_t uFwROMrel = 0;
    OptText pxmlName;     // catalog "name"
    OptText pxmlFwImage;  // catalog "fwFile1"
    OptText pxmlFwImage2;  // catalog "fwFile2" of the same entry
};

// Adapter record: one per table entry.
struct nic_info {
    OptText pinterfacename;
    OptText pdrivername;
    OptText pdriver_ver;
    OptText pfirmware_ver;
    OptText pbus_info;
    int32_t ven_id = 0;
    int32_t dev_id = 0;
    int32_t sub_ven_id = 0;
    int32_t sub_dev_id = 0;
    OptText busnumber;
    OptText devicenumber;
    OptText funcnumber;
    OptText pip_addr;
    OptText pnetmask;
    OptText pbroadcast;
    OptText pcurrent_mac;
    uint32_t uCurROMmaj = 0;
    uint32_t uCurROMmin = 0;
    uint32_t uCurROMrel = 0;
    // Matching catalog entries in catalog order; fw.size() is the entry count
    // (at most kMaxCatalogEntries).
    std::vector<FwEntry> fw;
    OptText pxmlFwImageIOPA2;  // "fwFile2" of the last matching entry (the flashing step writes each entry's own)
    OptText pxmlFwImageIOPA3;  // "fwFile3", one value per adapter
    OptText pFwPath;
    OptText pPort;
    int32_t flags = 0;
    OptText dev_type;

    int32_t fw_count() const { return static_cast<int32_t>(fw.size()); }
};

// Version list of one adapter: dotted rows and their sort keys, sorted together.
struct VersionList {
    std::vector<std::string> rows;  // "%d.%d.%d", each at most kVersionRowSize - 1 characters
    std::vector<int64_t> keys;
};

// The event log stream; owns the FILE*.
struct EventLog {
    std::FILE* stream = nullptr;
    bool enabled = true;  // log_zavorara_event_text
    EventLog() = default;
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    ~EventLog() {
        if (stream) std::fclose(stream);
    }
};

class CatalogCache;  // catalog/catalog_reader.h
namespace trust {
class VerifiedBundle;  // trust/verified_bundle.h
}

struct RunState {
    int32_t g_iFlag = 0;

    // Adapter table and its counters.
    std::vector<nic_info> g_ninfo;
    int32_t g_nNics = 0;
    int32_t g_nZavoraraPorts = 0;
    int32_t nic_count = 0;
    std::vector<int32_t> fw_number;
    int32_t fw_invalid = 0;
    int32_t fw_invalid_count = 0;
    bool read_discovery = false;

    // Version list of the adapter being judged; the flashing step reads its last row.
    VersionList ver_buf;
    // firmware_id value per report device (deferred update).
    std::vector<std::string> firmware_id;
    // Subsystem ids of the adapter being looked up in the catalog, "%04X".
    std::string sub_ven_id_new;
    std::string sub_dev_id_new;
    // Path of the discovery report (at most kPathSize - 1 characters).
    std::string g_XMLDiscoveryReport;

    // Parsed firmware catalog, read once per run on first lookup.
    std::shared_ptr<CatalogCache> catalog;
    // The bundle's verified checksum list when the host trusts publisher
    // keys (inventory/bundle_guard.h); null without keys.
    std::shared_ptr<const trust::VerifiedBundle> bundle;
    bool bundle_verified = false;  // the keys were looked at

    EventLog log;
    // Compacted MAC buffer of format_mac.
    std::string mac_buf;
};
