// Slot and bay port map: the Ethernet functions found in sysfs, their slots
// from the hardware log tool, their positions within each slot and the bay
// ports from the server's port map.
#include "hostutil/port_map.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <system_error>

#include "common/format_bounded.h"

namespace {

constexpr const char* kUnitName = "port_map";

constexpr const char* trebix_utils = "/opt/vennor/utils/trebix";
constexpr const char* trebix_sbin = "/sbin/trebix";
constexpr const char* draxon_utils = "/opt/vennor/utils/draxon";
constexpr const char* draxon_sbin = "/sbin/draxon";
constexpr const char* lspci_sbin = "/sbin/lspci";
constexpr const char* pci_devices_dir = "/sys/bus/pci/devices";

constexpr uint32_t kEthernetClass = 0x20000;
constexpr std::size_t kTrebixHeadingLines = 2;
constexpr std::size_t kDraxonHeadingLines = 3;
constexpr int kPartitionedFunctionLines = 8;
constexpr std::size_t kSelectorSize = 32;  // "bus:device", terminator included

constexpr int kLspciLine = 55;
constexpr int kNodeAllocLine = 76;
constexpr int kTrebixRunLine = 143;
constexpr int kTrebixNoMatchLine = 173;
constexpr int kClassOpenLine = 221;
constexpr int kScanDirLine = 266;
constexpr int kRecordAllocLine = 363;
constexpr int kDraxonRunLine = 410;
// The slot lookup of an address text reports under the text utilities' name.
constexpr const char* kAddressUnitName = "common_utilities";
constexpr int kUnparsableAddressLine = 955;

// Any stat failure counts as absent, including a missing parent directory or denied access, not
// just a missing file.
bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The first of the two install places of a server tool that exists.
std::optional<std::string> find_tool(const host_root_t& root, const char* utils_path, const char* sbin_path) {
    // Each install place is resolved through the host root before it is tested. The first place
    // that exists wins, so the utils copy is preferred over the /sbin copy.
    for (const char* path : {utils_path, sbin_path}) {
        std::string full = root(path);
        if (path_exists(full)) return full;
    }
    return std::nullopt;
}

// The first adapter of the list, walked once around from the head, for which
// `match` holds; nullptr when none does.
template <class Match>
nct_network_adapter_p find_adapter(const nct_port_map& pm, Match match) {
    // The adapters form a circular doubly linked list. The walk stops on returning to the head, so
    // each node is tested at most once.
    nct_network_adapter_p head = pm.net_adapter_list_head;
    if (head == nullptr) return nullptr;
    nct_network_adapter_p node = head;
    do {
        if (match(*node)) return node;
        node = node->next;
    } while (node != head);
    return nullptr;
}

}  // namespace

int32_t get_slot_bay_info(nct_port_map& pm, int32_t bus, int32_t device, int32_t function, int32_t& slot,
                          int32_t& slot_port, int32_t& bay, int32_t& bay_port) {
    // The flag is cleared before the table is built, so the build runs only once. A table left
    // empty because the tools are missing is not rebuilt on later calls.
    if (pm.need_init == 1) {
        pm.need_init = 0;
        init_port_map_table(pm);
    }
    nct_network_adapter_p node = get_net_adapter_by_BusDevFun(pm, static_cast<uint32_t>(bus),
                                                              static_cast<uint32_t>(device),
                                                              static_cast<uint32_t>(function));
    if (node == nullptr) return -1;

    // The slot port is stored counting from 0 but is reported counting from 1. For example, the
    // second function found in slot 2 is stored as 1 and reported as 2; -1 stays -1.
    slot = node->slot;
    slot_port = node->slot_port == -1 ? -1 : node->slot_port + 1;
    if (node->nic_port_map) {
        bay = node->nic_port_map->SWM_bay;
        bay_port = node->nic_port_map->SWM_bay_port;
    } else {
        bay = -1;
        bay_port = -1;
    }
    // The result is -1 when no Ethernet function has this address, -2 when the function has no
    // slot, and 0 otherwise. With -2 the outputs are still filled, with slot set to -1.
    return slot == -1 ? -2 : 0;
}

int32_t init_port_map_table(nct_port_map& pm) {
    // The order is required. The port map records attach to adapters by slot and slot port, so the
    // adapters and their slot ports must exist first.
    get_network_adapters(pm);
    get_smbios_nic_port_map(pm);
    return 0;
}

int32_t get_network_adapters(nct_port_map& pm) {
    const std::string dir = pm.root(pci_devices_dir);
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // Listing errors end the loop through ec, which is then tested below. A failed scan therefore
    // adds no adapters.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) {
        std::fprintf(stderr, "INFO: Directory '/sys' not found, Skipping scan dir %s: %s,%d\n", dir.c_str(),
                     kUnitName, kScanDirLine);
        return -1;
    }
    // Alphabetical order, which for PCI names is address order.
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        // A class that cannot be read comes back as 0, which never matches, so that device is
        // skipped. A sysfs class such as 0x020000 scans to 0x20000.
        if (pci_class(pm, name) != kEthernetClass) continue;
        uint32_t bus, device, function;
        if (parse_pci_device_name(name, bus, device, function)) add_net_adapter(pm, bus, device, function);
    }
    // Slots are looked up only after every function is listed. Slot port numbering needs the whole
    // list in its final order.
    if (pm.net_adapter_list_head != nullptr) update_net_adapter_slot_info(pm);
    return 0;
}

// Sysfs names have the form domain:bus:device.function, read as hexadecimal. For example,
// "0000:3b:00.1" gives bus 0x3b, device 0 and function 1, and the domain is dropped.
bool parse_pci_device_name(const std::string& name, uint32_t& bus, uint32_t& device, uint32_t& function) {
    const char* p = name.c_str();
    int64_t field[4];
    const char separators[3] = {':', ':', '.'};
    for (int i = 0; i < 4; ++i) {
        if (!scan_number(p, 16, field[i])) return false;
        if (i < 3) {
            // After each number the next character must be the expected separator. Any other
            // character, including the end of the text, rejects the name.
            if (*p != separators[i]) return false;
            ++p;
        }
    }
    bus = static_cast<uint32_t>(field[1]);
    device = static_cast<uint32_t>(field[2]);
    function = static_cast<uint32_t>(field[3]);
    return true;
}

uint32_t pci_class(const nct_port_map& pm, const std::string& name) {
    const std::string path = pm.root(pci_devices_dir) + "/" + name + "/class";
    file_ptr_t f(std::fopen(path.c_str(), "r"));
    if (!f) {
        std::fprintf(stderr, "ERROR: could not open file %s:  %s,%d\n", path.c_str(), kUnitName, kClassOpenLine);
        return 0;
    }
    std::string line;
    if (!read_stream_line(f.get(), line)) return 0;
    const char* p = line.c_str();
    int64_t value = 0;
    return scan_number(p, 16, value) ? static_cast<uint32_t>(value) : 0;
}

void add_net_adapter(nct_port_map& pm, uint32_t bus, uint32_t device, uint32_t function) {
    nct_network_adapter_p node = nullptr;
    try {
        // Nodes are owned by pm.nodes, and the list links are plain pointers into those objects.
        // The nodes must stay in that vector for as long as the list is used.
        pm.nodes.push_back(std::make_unique<nct_network_adapter>());
        node = pm.nodes.back().get();
    } catch (const std::bad_alloc&) {
        malloc_failed(kUnitName, kNodeAllocLine);
    }
    node->bus = bus;
    node->device = device;
    node->function = function;

    nct_network_adapter_p head = pm.net_adapter_list_head;
    if (head == nullptr) {
        node->prev = node;
        node->next = node;
        pm.net_adapter_list_head = node;
        return;
    }
    // The head's prev is the tail, so appending takes no walk. Adapters keep the sorted order in
    // which they were added, which slot port numbering depends on.
    nct_network_adapter_p tail = head->prev;
    node->prev = tail;
    node->next = head;
    tail->next = node;
    head->prev = node;
}

int32_t update_net_adapter_slot_info(nct_port_map& pm) {
    nct_network_adapter_p head = pm.net_adapter_list_head;
    if (head == nullptr) return 0;
    nct_network_adapter_p node = head;
    do {
        // Each adapter starts its own run of the slot tool, so the tool runs once per Ethernet
        // function.
        node->slot = get_slot_number(pm, node->bus, node->device);
        node = node->next;
    } while (node != head);
    number_slot_ports(pm);
    return 0;
}

void number_slot_ports(nct_port_map& pm) {
    // Counters are kept per slot, using the array for slots below kSlotCounters and the map for
    // higher ones. Positions follow list order. For example, functions 3b:00.0 and 3b:00.1 in slot
    // 4 get 0 and 1, and a function without a slot keeps -1.
    std::array<int32_t, kSlotCounters> counters{};
    std::map<int32_t, int32_t> higher_slot_counters;

    nct_network_adapter_p head = pm.net_adapter_list_head;
    if (head == nullptr) return;
    nct_network_adapter_p node = head;
    do {
        node->slot_port = -1;
        if (node->slot >= 0) {
            int32_t& counter = static_cast<std::size_t>(node->slot) < kSlotCounters
                                   ? counters[static_cast<std::size_t>(node->slot)]
                                   : higher_slot_counters[node->slot];
            node->slot_port = counter++;
        }
        node = node->next;
    } while (node != head);
}

int32_t get_slot_number(nct_port_map& pm, uint32_t bus, uint32_t device) {
    // The tool path is remembered only once it is found. While it is missing, each call searches
    // again and returns -1.
    if (!pm.trebix_cmd) {
        pm.trebix_cmd = find_tool(pm.root, trebix_utils, trebix_sbin);
        if (!pm.trebix_cmd) return -1;
    }
    // The awk step keeps columns 1, 2 and 6 of the tool's output. Each data row therefore reaches
    // the parser as bus, device and slot.
    const std::string command = *pm.trebix_cmd + " -i 2>/dev/null | awk '{print $1\" \"$2\" \"$6;}'";
    command_pipe out(command);
    if (!out) {
        std::fprintf(stderr, "ERROR: could not execute command: %s at %s,%d\n", command.c_str(), kUnitName,
                     kTrebixRunLine);
        return -1;
    }

    const int32_t slot = slot_number_from_output(out.get(), bus, device);
    out.close();
    if (slot >= 0) return slot;
    std::fprintf(stderr, "ERROR: did not find match for pci bus/device %d,%d, %s,%d\n", static_cast<int>(bus),
                 static_cast<int>(device), kUnitName, kTrebixNoMatchLine);
    return -1;
}

int32_t slot_number_from_output(std::FILE* out, uint32_t bus, uint32_t device) {
    std::string line;
    std::size_t line_no = 0;
    while (read_stream_line(out, line)) {
        // The first two lines are headings. Rows that do not start with three numbers are skipped.
        if (line_no++ < kTrebixHeadingLines) continue;
        // bus, device and slot, hexadecimal; a slot beyond the signed range
        // is no slot.
        const char* p = line.c_str();
        int64_t b, d, s;
        if (!scan_number(p, 16, b) || !scan_number(p, 16, d) || !scan_number(p, 16, s)) continue;
        // The function is not compared, so every function of a device gets the same slot. The
        // first matching row wins.
        if (b == bus && d == device && s <= INT32_MAX) return static_cast<int32_t>(s);
    }
    return -1;
}

int32_t get_smbios_nic_port_map(nct_port_map& pm) {
    if (!pm.draxon_cmd) {
        pm.draxon_cmd = find_tool(pm.root, draxon_utils, draxon_sbin);
        if (!pm.draxon_cmd) return -1;
    }
    // The result is -1 only when the tool is missing or cannot be started. Once it runs, 0 is
    // returned however many rows matched.
    const std::string command = *pm.draxon_cmd + " -s \"show portmap\" 2>/dev/null";
    command_pipe out(command);
    if (!out) {
        std::fprintf(stderr, "ERROR: could not execute command: %s at %s,%d\n", command.c_str(), kUnitName,
                     kDraxonRunLine);
        return -1;
    }

    port_map_from_output(pm, out.get());
    out.close();
    return 0;
}

void port_map_from_output(nct_port_map& pm, std::FILE* out) {
    std::string line;
    std::size_t line_no = 0;
    while (read_stream_line(out, line)) {
        // The first three lines are headings. A row is used only when it starts with four decimal
        // numbers.
        if (line_no++ < kDraxonHeadingLines) continue;
        // slot, slot port, bay, bay port, decimal.
        const char* p = line.c_str();
        int64_t v[4];
        bool complete = true;
        for (int64_t& field : v) complete = complete && scan_number(p, 10, field);
        if (!complete) continue;
        update_adapter_info(pm, static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2]),
                            static_cast<int32_t>(v[3]));
    }
}

int32_t update_adapter_info(nct_port_map& pm, int32_t slot_num, int32_t slot_port, int32_t bay, int32_t bay_port) {
    // A function without a slot has no place in the port map.
    if (slot_num < 0 || slot_port < 0) return -1;
    nct_network_adapter_p node = get_net_adapter_by_slot_and_port(pm, slot_num, slot_port);
    // Only the first record for a given slot and slot port is kept. Later duplicates, and records
    // for which no function has that position, return -1 and change nothing.
    if (node == nullptr || node->nic_port_map) return -1;
    try {
        node->nic_port_map = std::make_unique<nct_nic_port_map_info>(
            nct_nic_port_map_info{slot_num, slot_port, bay, bay_port});
    } catch (const std::bad_alloc&) {
        malloc_failed(kUnitName, kRecordAllocLine);
    }
    return 0;
}

nct_network_adapter_p get_net_adapter_by_slot_and_port(const nct_port_map& pm, int32_t slot, int32_t slot_port) {
    // The slot port compared here is the stored value counting from 0, not the reported value
    // counting from 1.
    return find_adapter(pm, [&](const nct_network_adapter& n) { return n.slot == slot && n.slot_port == slot_port; });
}

nct_network_adapter_p get_net_adapter_by_BusDevFun(const nct_port_map& pm, uint32_t bus, uint32_t device,
                                                   uint32_t function) {
    return find_adapter(pm, [&](const nct_network_adapter& n) {
        return n.bus == bus && n.device == device && n.function == function;
    });
}

int32_t is_adapter_partitioned(const nct_port_map& pm, uint32_t bus, uint32_t device) {
    // lspci reads both parts of the selector as hexadecimal, so the device is
    // written in hexadecimal too. On hosts whose /sbin holds no lspci the
    // usual other places are used.
    const std::string tool = pm.root.prefix.empty() ? lspci_program() : pm.root(lspci_sbin);
    // The selector names a bus and device with no function, so lspci lists every function of that
    // device. For example, bus 0x3b and device 0 give "3b:0".
    const std::string command = " " + tool + " -s " + format_bounded(kSelectorSize, "%x:%x", bus, device);
    command_pipe out(command);
    if (!out) {
        std::fprintf(stderr, "ERROR: could not execute command: %s at %s,%d\n", command.c_str(), kUnitName,
                     kLspciLine);
        return 0;
    }
    int lines = 0;
    std::string line;
    while (read_stream_line(out.get(), line)) {
        // Capping the count at 9 keeps it from growing without bound. A count above eight then
        // still never equals eight.
        if (lines <= kPartitionedFunctionLines) ++lines;  // more than 8 is all that matters beyond
    }
    out.close();
    // Exactly eight listed functions mark the device as partitioned. Any other count, or a failed
    // run, gives 0.
    return lines == kPartitionedFunctionLines ? 1 : 0;
}

int32_t morvik_installed(const nct_port_map& pm) {
    // Any one of the four install places is enough to return 1.
    for (const char* path : {trebix_utils, trebix_sbin, draxon_utils, draxon_sbin}) {
        if (path_exists(pm.root(path))) return 1;
    }
    return 0;
}

// ---- Slot and bay of an address text ----------------------------------------------

int32_t get_slot_info(nct_port_map& pm, const std::string& pbus_info, int32_t& pslot, int32_t& pport,
                      int32_t& pbay_slot, int32_t& pbay_port) {
    // The outputs are reset first, so every early return leaves all four at -1.
    pslot = -1;
    pport = -1;
    pbay_slot = -1;
    pbay_port = -1;

    auto colons = std::count(pbus_info.begin(), pbus_info.end(), ':');
    // Text without a colon is not an address, and 1 is returned without a warning.
    if (colons == 0) return 1;
    if (colons > 2) {
        std::printf("WARNING: unable to parse \"%s\", %s,%d", pbus_info.c_str(), kAddressUnitName, kUnparsableAddressLine);
        return 1;
    }

    // "%x:%x.%x" or "%x:%x:%x.%x"; the domain is read and dropped.
    const char* p = pbus_info.c_str();
    int64_t field[4] = {};
    // With one colon the text is bus:device.function, read into three fields. With two colons a
    // leading domain is read as well and later skipped through bdf. For example, "3b:00.1" and
    // "0000:3b:00.1" both give bus 0x3b, device 0 and function 1.
    const char separators[4] = {':', colons == 2 ? ':' : '.', '.', '\0'};
    const int fields = colons == 2 ? 4 : 3;
    for (int i = 0; i < fields; ++i) {
        if (!scan_number(p, 16, field[i])) return 1;
        if (i + 1 < fields) {
            if (*p != separators[i]) return 1;
            ++p;
        }
    }
    const int64_t* bdf = colons == 2 ? field + 1 : field;
    int32_t rc = get_slot_bay_info(pm, static_cast<int32_t>(bdf[0]), static_cast<int32_t>(bdf[1]),
                                   static_cast<int32_t>(bdf[2]), pslot, pport, pbay_slot, pbay_port);
    // Both not found (-1) and no slot (-2) become 1. A 0 result means the slot and bay outputs are
    // filled.
    return rc == 0 ? 0 : 1;
}
