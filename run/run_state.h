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
#include <utility>
#include <vector>

#include "common/opt_text.h"
#include "common/pci_address.h"
#include "common/version.h"
#include "catalog/catalog_reader.h"
#include "records/tool_files.h"
#include "run/run_options.h"
#include "trust/tool_view.h"
#include "trust/verified_bundle.h"

// ---- Outcome bits -----------------------------------------------------------------
// The outcome bits keep the values of the second byte of the run-state flag
// word (the option bits of the low byte are in run/run_options.h); they live
// in RunState::g_iFlag, set by the flows while they run. Bits are only ever
// set.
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
// catalog/report_format.h)
inline constexpr std::size_t kMessageSize = 500;        // shared message line, prompt buffers
inline constexpr std::size_t kLineSize = 500;           // output line pieces (499 characters)
inline constexpr std::size_t kPathSize = 4096;          // report path, scratch buffers
inline constexpr std::size_t kImagePathSize = 1000;     // RunBundle::prefix() + image name

// ---- Fixed names --------------------------------------------------------------
inline constexpr const char* g_XMLDiscoveryReportDefault = "nicdiscovery.xml";
inline constexpr const char* g_EventLogFile = "dediv_ZED.log";
inline constexpr std::array<int, 1> class_code = {0x0208};
inline constexpr const char* g_ProductTitle = "Tavrelon";

// One matching catalog entry as the adapter table keeps it.
struct FwEntry {
    Version rom;          // catalog "rom"
    OptText pxmlName;     // catalog "name"
    OptText pxmlFwImage;  // catalog "fwFile1"
    OptText pxmlFwImage2;  // catalog "fwFile2" of the same entry

    // The record's version fields, the major as signed.
    int32_t uFwROMmaj() const { return static_cast<int32_t>(rom.major); }
    uint32_t uFwROMmin() const { return rom.minor; }
    uint32_t uFwROMrel() const { return rom.release; }
};

// Adapter record: one per table entry.
struct nic_info {
    OptText pinterfacename;
    OptText pdrivername;
    OptText pdriver_ver;
    OptText pfirmware_ver;
    // The PCI address text of a probed adapter, or as a report's address
    // parts join it again (which need not be an address: it is checked
    // before anything is flashed).
    OptText pbus_info;
    PciIds ids;
    OptText pip_addr;
    OptText pnetmask;
    OptText pbroadcast;
    OptText pcurrent_mac;
    Version cur_rom;  // running firmware version
    // Matching catalog entries in catalog order; fw.size() is the entry count
    // (at most kMaxCatalogEntries).
    std::vector<FwEntry> fw;
    OptText pPort;
    int32_t flags = 0;
    OptText dev_type;
    // Set by the inventory for every device it lists, probed or not: its PCI
    // address and whether it is a Dediv adapter (the run history records
    // Dediv adapters that could not be probed too).
    std::optional<PciAddress> pci_address;
    bool dediv = false;

    int32_t fw_count() const { return static_cast<int32_t>(fw.size()); }
    // The record's running version fields.
    uint32_t uCurROMmaj() const { return cur_rom.major; }
    uint32_t uCurROMmin() const { return cur_rom.minor; }
    uint32_t uCurROMrel() const { return cur_rom.release; }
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

class RunJournal;  // run/run_journal.h

// ---- The firmware bundle ---------------------------------------------------------
// The directory beneath the working directory that holds the EPROM tool, the
// catalog and the images, and the tool's file name in it.
inline constexpr const char* kBundleDirName = "nic_fw";
inline constexpr const char* kToolFileName = "zer1_azevi";

// The run's firmware bundle, one value: where its files are, as command lines
// and events name them, and on a host that trusts publisher keys its verified
// checksum list, from which every file the run reads or hands the tool is
// proven. Made once per run as the mode begins (verify_bundle) and read by
// every flow from the run state.
struct RunBundle {
    std::string dir = kBundleDirName;
    // The verified checksum list; null without trusted keys.
    std::shared_ptr<const trust::VerifiedBundle> verified;
    bool looked_at = false;  // the keys were looked at
    bool recorded = false;   // recorded as accepted, before the run's first write
    // The signed serial and expiry of the bundle as judged (not refused),
    // for the discovery's history record.
    struct Judged {
        std::string key_id;
        uint64_t serial = 0;
        std::string expires;
    };
    std::optional<Judged> judged;
    // The catalog's proven bytes (read and hashed once).
    std::shared_ptr<const std::string> catalog;
    // The listed files a start of the tool gets beside it (found once).
    std::shared_ptr<const std::vector<std::string>> tool_files;
    // The run's view of the bundle, which every start of the tool runs in
    // (made at the first start or proof of images).
    std::shared_ptr<trust::ToolView> view;
    // What the tool left in its working directory, kept after each start.
    std::shared_ptr<ToolFileKeeper> kept;

    // Whether the run checks the bundle (the host trusts a key).
    bool checked() const { return verified != nullptr; }
    // "./nic_fw/": how command lines name the bundle's files.
    std::string prefix() const { return "./" + dir + "/"; }
    // "./nic_fw/zer1_azevi"
    std::string tool() const { return prefix() + kToolFileName; }
};

// Ends the run early with `status`: thrown where a flow cannot go on (the
// event log cannot be opened, the catalog cannot be read, the bundle is
// refused, an adapter's sysfs ids cannot be read) and caught only in main,
// which writes the run's closing records and then returns `status`.
struct RunStop {
    int32_t status = 1;
    std::string reason;  // for the run history
    int signal = 0;      // a stop signal: main ends qelvex by it after the records
};

// The status of a process ended by signal N, as a shell shows it.
inline constexpr int32_t kSignalStatusBase = 128;

struct RunState {
    RunOptions options;
    // The outcome bits FLAG_USER_CANCELLED .. FLAG_NOTICE_SHOWN set so far.
    int32_t g_iFlag = 0;

    // Adapter table and its counters.
    std::vector<nic_info> g_ninfo;
    int32_t g_nNics = 0;
    int32_t g_nZavoraraPorts = 0;
    // Adapters a silent run skipped as already current.
    int32_t fw_invalid_count = 0;

    // Parsed firmware catalog, read once per run on first lookup.
    std::shared_ptr<CatalogCache> catalog;
    // The firmware bundle, verified as the mode begins.
    RunBundle bundle;

    EventLog log;
    // Where a flashing run records its adapters (main owns it; null in the
    // other modes).
    RunJournal* recorder = nullptr;
    // Why the mode failed, when a flow knows more than its exit status (the
    // discovery's record in the run history).
    std::string failure;
};
