// Fuzz target: the port map parsers and the hardware database codec. The
// input holds, separated by NUL bytes: PCI device directory names (one a
// line), the hardware log tool's output, the port map tool's output,
// address texts to look up (one a line) and bytes for the codec.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostutil/host_utilities.h"
#include "hostutil/encode_string.h"
#include "hostutil/port_map.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

constexpr std::size_t kMaxNodes = 64;

file_ptr_t stream_of(const std::string& text) {
    if (text.empty()) return file_ptr_t(std::fopen("/dev/null", "r"));
    return file_ptr_t(fmemopen(const_cast<char*>(text.data()), text.size(), "r"));
}

std::vector<nct_network_adapter_p> walk(const nct_port_map& pm) {
    std::vector<nct_network_adapter_p> nodes;
    nct_network_adapter_p head = pm.net_adapter_list_head;
    if (head == nullptr) return nodes;
    nct_network_adapter_p node = head;
    do {
        FUZZ_CHECK(node->next->prev == node && node->prev->next == node);
        nodes.push_back(node);
        node = node->next;
    } while (node != head && nodes.size() <= pm.nodes.size());
    return nodes;
}

void check_codec(std::string bytes, uint8_t cut) {
    const std::string original = bytes;
    const auto len = static_cast<int32_t>(bytes.size());
    encode_string(bytes, len);
    decode_string(bytes, len);
    FUZZ_CHECK(bytes == original);
    decode_string(bytes, len);
    encode_string(bytes, len);
    FUZZ_CHECK(bytes == original);

    // Only the first `part` bytes change; a longer length stays inside the text.
    const int32_t part = bytes.empty() ? 0 : cut % (len + 1);
    encode_string(bytes, part);
    FUZZ_CHECK(bytes.compare(part, std::string::npos, original, part, std::string::npos) == 0);
    encode_string(bytes, -1);
    decode_string(std::span<char>(bytes.data(), static_cast<std::size_t>(part)), len + 100);
    FUZZ_CHECK(bytes == original);
}

void check_hw_db(uint32_t a, uint32_t b) {
    // The vendor ids are the database's own unless the top bit asks for
    // others, so that rows are found.
    const int32_t ven = (a & 0x80000000u) ? static_cast<int32_t>((a >> 16) & 0x7FFF) : 0xDED1;
    const int32_t dev = static_cast<int32_t>(a & 0xFFFF);
    const int32_t sub_ven = (b & 0x80000000u) ? static_cast<int32_t>((b >> 16) & 0x7FFF) : 0xDED1;
    const int32_t sub_dev = static_cast<int32_t>(b & 0xFFFF);
    std::unique_ptr<nic_hw_db_t> rec;
    const int32_t rc = get_db_struct_info(ven, dev, sub_ven, sub_dev, rec);
    FUZZ_CHECK(rc == non_zq_nic(ven, dev, sub_ven, sub_dev));
    FUZZ_CHECK((rc == 0) == static_cast<bool>(rec));
    if (rec) {
        FUZZ_CHECK(rec->pci_ven == ven && rec->pci_dev == dev && rec->pci_sub_ven == sub_ven && rec->pci_sub_dev == sub_dev);
        FUZZ_CHECK(rec->poem && rec->ppca_part_number && rec->pspares_part_number && rec->pboard_rev &&
                   rec->pport_type && rec->pbus_type);
        FUZZ_CHECK(rec->inf_name_len >= 0 && static_cast<std::size_t>(rec->inf_name_len) < kInfNameSize);
        // The decoded name is plain text, ended where its length says.
        if (rec->inf_name_len > 0) FUZZ_CHECK(rec->inf_name[static_cast<std::size_t>(rec->inf_name_len)] == '\0');
        for (int32_t i = 0; i < rec->inf_name_len; ++i) {
            const char c = rec->inf_name[static_cast<std::size_t>(i)];
            FUZZ_CHECK(c >= 0x20 && c < 0x7f);
        }
        free_db_struct_info(&rec);
        FUZZ_CHECK(!rec);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // get_slot_info warns about unparsable texts on standard output.
    silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::string names = in.text('\0');
    const std::string slots = in.text('\0');
    const std::string port_map = in.text('\0');
    const std::string lookups = in.text('\0');

    // A list that is built already: no tool is run.
    nct_port_map pm(host_root_t{"/nonexistent"});
    pm.need_init = 0;
    FuzzInput name_lines(reinterpret_cast<const uint8_t*>(names.data()), names.size());
    while (!name_lines.empty() && pm.nodes.size() < kMaxNodes) {
        uint32_t bus = 0, device = 0, function = 0;
        if (parse_pci_device_name(name_lines.text('\n'), bus, device, function)) add_net_adapter(pm, bus, device, function);
    }
    std::vector<nct_network_adapter_p> nodes = walk(pm);
    FUZZ_CHECK(nodes.size() == pm.nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) FUZZ_CHECK(nodes[i] == pm.nodes[i].get());

    // Slots from the hardware log output, then the numbering within slots.
    for (nct_network_adapter_p node : nodes) {
        file_ptr_t out = stream_of(slots);
        node->slot = slot_number_from_output(out.get(), node->bus, node->device);
        FUZZ_CHECK(node->slot >= -1);
    }
    number_slot_ports(pm);
    std::map<int32_t, int32_t> seen;
    for (nct_network_adapter_p node : nodes) {
        if (node->slot < 0) {
            FUZZ_CHECK(node->slot_port == -1);
        } else {
            FUZZ_CHECK(node->slot_port == seen[node->slot]++);
        }
    }

    // Bay records from the port map output: at most one per node, and only
    // on the node of its slot and position.
    {
        file_ptr_t out = stream_of(port_map);
        port_map_from_output(pm, out.get());
    }
    for (nct_network_adapter_p node : nodes) {
        if (!node->nic_port_map) continue;
        FUZZ_CHECK(node->slot >= 0);
        FUZZ_CHECK(node->nic_port_map->slot == node->slot && node->nic_port_map->slot_port == node->slot_port);
    }

    // Lookups by number and by address text.
    for (nct_network_adapter_p node : nodes) {
        int32_t slot = 7, port = 7, bay = 7, bay_port = 7;
        const int32_t rc = get_slot_bay_info(pm, static_cast<int32_t>(node->bus), static_cast<int32_t>(node->device),
                                             static_cast<int32_t>(node->function), slot, port, bay, bay_port);
        FUZZ_CHECK(rc == 0 || rc == -2);
        FUZZ_CHECK((rc == -2) == (slot == -1));
    }
    FuzzInput lookup_lines(reinterpret_cast<const uint8_t*>(lookups.data()), lookups.size());
    for (int i = 0; i < 16 && !lookup_lines.empty(); ++i) {
        int32_t slot = 7, port = 7, bay = 7, bay_port = 7;
        const int32_t rc = get_slot_info(pm, lookup_lines.text('\n'), slot, port, bay, bay_port);
        FUZZ_CHECK(rc == 0 || rc == 1);
        if (rc == 0) {
            FUZZ_CHECK(slot >= 0 && port >= 1);
            FUZZ_CHECK(get_net_adapter_by_slot_and_port(pm, slot, port - 1) != nullptr);
        } else {
            FUZZ_CHECK(slot == -1 && port == -1 && bay == -1 && bay_port == -1);
        }
    }
    FUZZ_CHECK(walk(pm).size() == nodes.size());

    const uint32_t a = in.u32(), b = in.u32();
    check_hw_db(a, b);
    check_codec(std::string(in.rest()), static_cast<uint8_t>(a));
    return 0;
}
