// Slot and bay port map: in which slot, at which port position of the slot
// and behind which bay and bay port does an Ethernet function sit.
//
// The caller owns one nct_port_map for the life of its process and hands it
// to every call; the adapter list is built in it on the first lookup and is
// never rebuilt afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostutil/host_utilities.h"

// Bay position of one adapter port, as the server's port map names it.
struct nct_nic_port_map_info {
    int32_t slot = 0;       // slot number, as on the port map line
    int32_t slot_port = 0;  // port number, as on the port map line
    int32_t SWM_bay = 0;
    int32_t SWM_bay_port = 0;
};
using nct_nic_port_map_info_p = nct_nic_port_map_info*;

// One Ethernet function; a node of the circular adapter list.
struct nct_network_adapter {
    int32_t slot = -1;       // slot number from the hardware log, -1 until found
    int32_t slot_port = -1;  // position among the functions of the slot, from 0
    uint32_t bus = 0;
    uint32_t device = 0;
    uint32_t function = 0;
    std::unique_ptr<nct_nic_port_map_info> nic_port_map;  // none until the port map names it
    nct_network_adapter* prev = nullptr;
    nct_network_adapter* next = nullptr;
};
using nct_network_adapter_p = nct_network_adapter*;

// Functions of slots 0 to 127 are numbered with fixed per-slot counters;
// higher slots are numbered the same way from counters kept apart.
inline constexpr std::size_t kSlotCounters = 128;

struct nct_port_map {
    int32_t need_init = 1;                  // 0 once the list has been built
    std::optional<std::string> trebix_cmd;  // hardware log tool, once found
    std::optional<std::string> draxon_cmd;  // server management tool, once found
    nct_network_adapter_p net_adapter_list_head = nullptr;
    std::vector<std::unique_ptr<nct_network_adapter>> nodes;  // owns every node of the list, in list order
    host_root_t root;                                         // empty on a real host

    nct_port_map() = default;
    explicit nct_port_map(host_root_t r) : root(std::move(r)) {}
    nct_port_map(const nct_port_map&) = delete;
    nct_port_map& operator=(const nct_port_map&) = delete;
};

// Slot, slot port (from 1) and bay position of a function. Returns 0 when
// found, -1 when the function is not in the list (outputs untouched), -2
// when it is listed without a slot number (outputs filled).
// Slot, slot port (from 1) and bay position of the Ethernet function named by
// a PCI address text ("0000:03:00.1" or "03:00.1"). The outputs start at -1.
// Returns 0 when slot information was found, 1 otherwise.
int32_t get_slot_info(nct_port_map& pm, const std::string& pbus_info, int32_t& pslot, int32_t& pport,
                      int32_t& pbay_slot, int32_t& pbay_port);

int32_t get_slot_bay_info(nct_port_map& pm, int32_t bus, int32_t device, int32_t function, int32_t& slot,
                          int32_t& slot_port, int32_t& bay, int32_t& bay_port);

// Builds the adapter list and attaches the port map. Returns 0.
int32_t init_port_map_table(nct_port_map& pm);
// Lists the Ethernet functions of the PCI device directory. Returns 0, or -1
// when the directory cannot be listed.
int32_t get_network_adapters(nct_port_map& pm);
// Class code of a PCI device directory entry, 0 when it cannot be read.
uint32_t pci_class(const nct_port_map& pm, const std::string& name);
// Appends a node at the tail of the list.
void add_net_adapter(nct_port_map& pm, uint32_t bus, uint32_t device, uint32_t function);
// Reads "%x:%x:%x.%x" (domain, bus, device, function) at the start of a PCI
// device directory name; the domain is dropped. False when it does not scan.
bool parse_pci_device_name(const std::string& name, uint32_t& bus, uint32_t& device, uint32_t& function);
// Fills slot and slot_port of every node. Returns 0.
int32_t update_net_adapter_slot_info(nct_port_map& pm);
// Numbers the nodes of each slot 0, 1, 2 ... in list order (slot_port); a
// node without a slot gets -1.
void number_slot_ports(nct_port_map& pm);
// Slot of the device from the hardware log tool, or -1.
int32_t get_slot_number(nct_port_map& pm, uint32_t bus, uint32_t device);
// The slot that the hardware log tool's output gives the device: two
// heading lines, then "bus device slot" in hexadecimal. -1 when no line
// names it.
int32_t slot_number_from_output(std::FILE* out, uint32_t bus, uint32_t device);
// Reads the server's port map and attaches the records. Returns 0, or -1
// when the tool is missing or cannot be run.
int32_t get_smbios_nic_port_map(nct_port_map& pm);
// Attaches the records that the port map output names: three heading
// lines, then "slot slot_port bay bay_port" in decimal.
void port_map_from_output(nct_port_map& pm, std::FILE* out);
// Attaches a record to the node with this slot and 0-based slot port.
// Returns 0 when attached, -1 otherwise.
int32_t update_adapter_info(nct_port_map& pm, int32_t slot_num, int32_t slot_port, int32_t bay, int32_t bay_port);
nct_network_adapter_p get_net_adapter_by_slot_and_port(const nct_port_map& pm, int32_t slot, int32_t slot_port);
nct_network_adapter_p get_net_adapter_by_BusDevFun(const nct_port_map& pm, uint32_t bus, uint32_t device,
                                                   uint32_t function);
// 1 when lspci lists exactly 8 functions for the bus and device, else 0.
int32_t is_adapter_partitioned(const nct_port_map& pm, uint32_t bus, uint32_t device);
// 1 when either of the maker's server tools is installed, else 0.
int32_t morvik_installed(const nct_port_map& pm);
