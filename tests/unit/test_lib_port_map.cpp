// Slot and bay port map against a fake host tree: PCI device directories with
// class files, and fake hardware log, port map and lspci tools that record
// how they were called.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hostutil/host_utilities.h"
#include "hostutil/port_map.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDevices = "sys/bus/pci/devices";

class FakeHost {
public:
    FakeHost() : dir_("qelvex_lib_portmap_"), root_(dir_.path()) { fs::create_directories(root_ / kDevices); }
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    const fs::path& root() const { return root_; }
    host_root_t host_root() const { return host_root_t{root_.string()}; }

    void write(const std::string& rel, const std::string& content) const {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    std::string read(const std::string& rel) const { return testutil::slurp(root_ / rel); }

    // A PCI function directory with its class file.
    void add_function(const std::string& address, const std::string& class_text = "0x020000\n") const {
        write(std::string(kDevices) + "/" + address + "/class", class_text);
    }

    // A tool that records its arguments (one call per line in <name>.calls)
    // and prints `output`.
    void install_tool(const std::string& rel, const std::string& name, const std::string& output) const {
        write(name + ".out", output);
        const std::string script = "#!/bin/sh\necho \"$*\" >> '" + (root_ / (name + ".calls")).string() +
                                   "'\ncat '" + (root_ / (name + ".out")).string() + "'\n";
        write(rel, script);
        fs::permissions(root_ / rel, fs::perms::owner_all);
    }
    std::vector<std::string> calls(const std::string& name) const {
        std::vector<std::string> lines;
        std::istringstream in(read(name + ".calls"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    testutil::TempDir dir_;
    fs::path root_;
};

// Runs f while the process has no free file descriptor, so that no command
// pipe can be made; the descriptor limit comes back afterwards.
void without_free_descriptors(const std::function<void()>& f) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
    f();
    for (int fd : taken) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}

struct SlotInfo {
    int32_t rc, slot, port, bay, bay_port;
    bool operator==(const SlotInfo&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SlotInfo& s) {
    return os << "{rc " << s.rc << ", slot " << s.slot << ", port " << s.port << ", bay " << s.bay << ", bay port "
              << s.bay_port << "}";
}

SlotInfo slot_info(nct_port_map& pm, const std::string& address) {
    SlotInfo s{};
    s.rc = get_slot_info(pm, address, s.slot, s.port, s.bay, s.bay_port);
    return s;
}

SlotInfo slot_bay_info(nct_port_map& pm, int32_t bus, int32_t device, int32_t function) {
    SlotInfo s{-9, -9, -9, -9, -9};
    s.rc = get_slot_bay_info(pm, bus, device, function, s.slot, s.port, s.bay, s.bay_port);
    return s;
}

// Hardware log output: two heading lines, then bus, device, three other
// columns and the slot, hexadecimal.
std::string trebix_output(const std::string& rows) {
    // The first heading line would match 03:00 with slot 7 if it were read.
    return "03 00 bus dev type 7\nBus Dev Id Vendor Type Slot\n" + rows;
}

// Port map output: three heading lines, then slot, slot port, bay, bay port.
std::string draxon_output(const std::string& rows) {
    return "3 0 9 9\nPort map\nSlot Port Bay BayPort\n" + rows;
}

TEST(PortMap, DualPortAdapterAndBays) {
    FakeHost host;
    host.add_function("0000:03:00.1");
    host.add_function("0000:03:00.0");
    host.add_function("0000:05:00.0");
    host.add_function("0000:81:00.0", "0x020800\n");  // fabric adapter, not Ethernet
    host.add_function("0000:82:00.0", "0x010802\n");  // storage
    host.install_tool("opt/vennor/utils/trebix", "trebix",
                      trebix_output("03 00 a b c 3\n"
                                    "05 00 a b c 10\n"));
    host.install_tool("sbin/trebix", "sbin_trebix", "");  // the /opt place comes first
    host.install_tool("sbin/draxon", "draxon",
                      draxon_output("3 0 1 5\n"
                                    "3 0 2 6\n"    // second line for the same port: ignored
                                    "3 1 1 6\n"
                                    "16 0\n"       // short line
                                    "7 0 4 4\n"    // no such slot
                                    "-1 -1 4 4\n"  // no slot: never attached
                                    "x y z w\n"));

    nct_port_map pm(host.host_root());
    EXPECT_EQ(slot_info(pm, "0000:03:00.0"), (SlotInfo{0, 3, 1, 1, 5}));
    EXPECT_EQ(slot_info(pm, "03:00.1"), (SlotInfo{0, 3, 2, 1, 6}));
    EXPECT_EQ(slot_info(pm, "0000:05:00.0"), (SlotInfo{0, 16, 1, -1, -1}));
    EXPECT_EQ(slot_info(pm, "0000:81:00.0"), (SlotInfo{1, -1, -1, -1, -1}));
    EXPECT_EQ(slot_bay_info(pm, 0x81, 0, 0), (SlotInfo{-1, -9, -9, -9, -9}));

    // The list: address order, circular both ways.
    nct_network_adapter_p head = pm.net_adapter_list_head;
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->function, 0u);
    EXPECT_EQ(head->next->function, 1u);
    EXPECT_EQ(head->next->next->bus, 5u);
    EXPECT_EQ(head->next->next->next, head);
    EXPECT_EQ(head->prev->bus, 5u);
    EXPECT_EQ(head->prev->prev, head->next);

    // Built once: the hardware log ran once per Ethernet function, the port
    // map once, whatever the number of lookups.
    EXPECT_EQ(host.calls("trebix"), (std::vector<std::string>{"-i", "-i", "-i"}));
    EXPECT_EQ(host.calls("draxon"), (std::vector<std::string>{"-s show portmap"}));
    EXPECT_TRUE(host.calls("sbin_trebix").empty());
}

TEST(PortMap, NoEthernetFunctionBuildsOnce) {
    FakeHost host;
    host.add_function("0000:81:00.0", "0x020800\n");
    host.install_tool("sbin/trebix", "trebix", trebix_output("81 00 a b c 2\n"));
    host.install_tool("opt/vennor/utils/draxon", "draxon", draxon_output(""));

    nct_port_map pm(host.host_root());
    EXPECT_EQ(slot_bay_info(pm, 0x81, 0, 0).rc, -1);
    EXPECT_EQ(pm.need_init, 0);
    host.add_function("0000:03:00.0");
    EXPECT_EQ(slot_bay_info(pm, 3, 0, 0).rc, -1);  // never rebuilt
    EXPECT_TRUE(host.calls("trebix").empty());
    EXPECT_EQ(host.calls("draxon").size(), 1u);
}

TEST(PortMap, ToolsMissing) {
    FakeHost host;
    host.add_function("0000:03:00.0");
    nct_port_map pm(host.host_root());
    EXPECT_EQ(slot_bay_info(pm, 3, 0, 0), (SlotInfo{-2, -1, -1, -1, -1}));
    EXPECT_EQ(slot_info(pm, "0000:03:00.0"), (SlotInfo{1, -1, -1, -1, -1}));
    EXPECT_FALSE(pm.trebix_cmd);
    EXPECT_FALSE(pm.draxon_cmd);
    EXPECT_EQ(morvik_installed(pm), 0);
}

TEST(PortMap, Diagnostics) {
    FakeHost host;
    host.add_function("0000:03:00.0");
    host.write(std::string(kDevices) + "/0000:04:00.0/vendor", "0xded1\n");  // no class file
    host.install_tool("sbin/trebix", "trebix", trebix_output("04 00 a b c 2\n"));

    nct_port_map pm(host.host_root());
    const std::string dir = (host.root() / kDevices).string();
    std::string err = testutil::capture_fd(2, host.root() / "err", [&] { EXPECT_EQ(get_network_adapters(pm), 0); });
    EXPECT_EQ(err, "ERROR: could not open file " + dir + "/0000:04:00.0/class:  port_map,221\n" +
                       "ERROR: did not find match for pci bus/device 3,0, port_map,173\n");

    fs::remove_all(host.root() / "sys");
    nct_port_map empty(host.host_root());
    err = testutil::capture_fd(2, host.root() / "err", [&] { EXPECT_EQ(get_network_adapters(empty), -1); });
    EXPECT_EQ(err, "INFO: Directory '/sys' not found, Skipping scan dir " + dir + ": port_map,266\n");
}

TEST(PortMap, AddressTexts) {
    FakeHost host;
    host.add_function("0000:03:00.1");
    host.install_tool("sbin/trebix", "trebix", trebix_output("3 0 a b c 3\n"));
    nct_port_map pm(host.host_root());

    // No colon: refused before anything is built.
    EXPECT_EQ(slot_info(pm, "0300.1"), (SlotInfo{1, -1, -1, -1, -1}));
    EXPECT_EQ(pm.need_init, 1);

    std::string out = testutil::capture_fd(1, host.root() / "out", [&] {
        EXPECT_EQ(slot_info(pm, "0000:00:03:00.1"), (SlotInfo{1, -1, -1, -1, -1}));
    });
    EXPECT_EQ(out, "WARNING: unable to parse \"0000:00:03:00.1\", common_utilities,955");
    EXPECT_EQ(pm.need_init, 1);

    for (const char* bad : {"zz:00.1", "03:00", "0000:03.00.1", "03:00.", "03:00:1", "03:-1.1",
                            "123456789012345678901234:00.1"}) {
        EXPECT_EQ(slot_info(pm, bad), (SlotInfo{1, -1, -1, -1, -1})) << bad;
    }
    EXPECT_EQ(slot_info(pm, "0000:03:00.1"), (SlotInfo{0, 3, 1, -1, -1}));
    EXPECT_EQ(slot_info(pm, "03:00.1"), (SlotInfo{0, 3, 1, -1, -1}));
    EXPECT_EQ(slot_info(pm, "0x3:0.1"), (SlotInfo{0, 3, 1, -1, -1}));
}

TEST(PortMap, ToolsThatCannotBeStarted) {
    FakeHost host;
    host.install_tool("sbin/trebix", "trebix", trebix_output("03 00 a b c 3\n"));
    host.install_tool("opt/vennor/utils/draxon", "draxon", draxon_output("3 0 1 5\n"));
    host.install_tool("sbin/lspci", "lspci", "");
    nct_port_map pm(host.host_root());
    const std::string root = host.root().string();

    int32_t slot = 0, port_map = 0, partitioned = 1;
    const std::string err = testutil::capture_fd(2, host.root() / "err", [&] {
        without_free_descriptors([&] {
            slot = get_slot_number(pm, 3, 0);
            port_map = get_smbios_nic_port_map(pm);
            partitioned = is_adapter_partitioned(pm, 0x1a, 0x1f);
        });
    });
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(port_map, -1);
    EXPECT_EQ(partitioned, 0);
    EXPECT_EQ(err, "ERROR: could not execute command: " + root +
                       "/sbin/trebix -i 2>/dev/null | awk '{print $1\" \"$2\" \"$6;}' at port_map,143\n"
                       "ERROR: could not execute command: " + root +
                       "/opt/vennor/utils/draxon -s \"show portmap\" 2>/dev/null at port_map,410\n"
                       "ERROR: could not execute command:  " + root + "/sbin/lspci -s 1a:1f at port_map,55\n");
    // The tool places found stay in use.
    EXPECT_EQ(pm.trebix_cmd, root + "/sbin/trebix");
    EXPECT_EQ(get_slot_number(pm, 3, 0), 3);
}

TEST(PortMap, ManySlotsAndOddToolOutput) {
    FakeHost host;
    // The hardware log names a function in each of slots 0..139 (bus i + 1,
    // device 1, slot i), then a dual-port adapter in slot 200 (0xc8) and one
    // in slot 127. The host holds the functions at the edges of the fixed
    // per-slot counters (slots 0 and 127, 128 and 139 beyond them) and the two
    // adapters: every function costs one run of the tool.
    std::string rows;
    for (int i = 0; i < 140; ++i) {
        char row[64];
        std::snprintf(row, sizeof row, "%x 1 a b c %x\n", i + 1, i);
        rows += row;
    }
    for (const char* name : {"0000:01:01.0", "0000:80:01.0", "0000:81:01.0", "0000:8c:01.0", "0000:f0:00.0",
                             "0000:f0:00.1", "0000:f1:00.0", "0000:f1:00.1"})
        host.add_function(name);
    const std::string noise = std::string(20000, 'n') + "\n" + std::string("\x01\xff\x7f junk\n", 9) +
                              "f2 00 a b c 80000000\n";  // a slot beyond the signed range is no slot
    host.install_tool("sbin/trebix", "trebix", trebix_output(noise + rows + "f0 0 a b c c8\nf1 0 a b c 7f"));
    host.add_function("0000:f2:00.0");

    nct_port_map pm(host.host_root());
    EXPECT_EQ(slot_info(pm, "0000:01:01.0"), (SlotInfo{0, 0, 1, -1, -1}));
    EXPECT_EQ(slot_info(pm, "0000:81:01.0"), (SlotInfo{0, 128, 1, -1, -1}));
    EXPECT_EQ(slot_info(pm, "0000:8c:01.0"), (SlotInfo{0, 139, 1, -1, -1}));
    EXPECT_EQ(slot_info(pm, "0000:f0:00.0"), (SlotInfo{0, 200, 1, -1, -1}));
    EXPECT_EQ(slot_info(pm, "0000:f0:00.1"), (SlotInfo{0, 200, 2, -1, -1}));
    EXPECT_EQ(slot_info(pm, "0000:f1:00.1"), (SlotInfo{0, 127, 3, -1, -1}));  // after 80:01.0; last line, no line end
    EXPECT_EQ(slot_info(pm, "0000:f2:00.0"), (SlotInfo{1, -1, -1, -1, -1}));
    EXPECT_EQ(host.calls("trebix").size(), 9u);  // once per function, the list built once
}

// Slot ports are counted per slot, in list order, whatever the slot number:
// three rounds over every slot from 0 to 299, then slots far out and a
// function without a slot.
TEST(PortMap, SlotPortsOfEverySlot) {
    FakeHost host;
    nct_port_map pm(host.host_root());
    constexpr int32_t kSlots = 300;
    std::vector<std::pair<int32_t, int32_t>> want;  // slot, slot port of each node in list order
    for (int32_t round = 0; round < 3; ++round)
        for (int32_t slot = 0; slot < kSlots; ++slot) want.emplace_back(slot, round);
    want.insert(want.end(), {{INT32_MAX, 0}, {1 << 20, 0}, {INT32_MAX, 1}, {1 << 20, 1}, {-1, -1}});
    for (std::size_t i = 0; i < want.size(); ++i) {
        add_net_adapter(pm, static_cast<uint32_t>(i / 256), static_cast<uint32_t>(i / 8 % 32), static_cast<uint32_t>(i % 8));
        pm.nodes.back()->slot = want[i].first;
    }
    number_slot_ports(pm);
    for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(pm.nodes[i]->slot_port, want[i].second) << "node " << i << ", slot " << want[i].first;
}

TEST(PortMap, ThousandsOfFunctions) {
    FakeHost host;  // no hardware log tool: every slot stays -1
    nct_port_map pm(host.host_root());
    constexpr uint32_t kFunctions = 5000;
    for (uint32_t i = 0; i < kFunctions; ++i) add_net_adapter(pm, i / 256, (i / 8) % 32, i % 8);
    EXPECT_EQ(update_net_adapter_slot_info(pm), 0);

    uint32_t walked = 0;
    nct_network_adapter_p node = pm.net_adapter_list_head;
    do {
        EXPECT_EQ(node->next->prev, node);
        EXPECT_EQ(node->slot, -1);
        EXPECT_EQ(node->slot_port, -1);
        node = node->next;
        ++walked;
    } while (node != pm.net_adapter_list_head && walked <= kFunctions);
    EXPECT_EQ(walked, kFunctions);
    nct_network_adapter_p last = get_net_adapter_by_BusDevFun(pm, (kFunctions - 1) / 256, ((kFunctions - 1) / 8) % 32,
                                                              (kFunctions - 1) % 8);
    EXPECT_EQ(last, pm.net_adapter_list_head->prev);
    EXPECT_EQ(update_adapter_info(pm, -1, -1, 1, 1), -1);
    EXPECT_EQ(get_net_adapter_by_slot_and_port(pm, -1, -1), pm.net_adapter_list_head);
}

TEST(IsAdapterPartitioned, CountsLspciLines) {
    FakeHost host;
    nct_port_map pm(host.host_root());
    struct Case {
        int lines;
        int32_t want;
    } cases[] = {{0, 0}, {7, 0}, {8, 1}, {9, 0}, {200, 0}};
    for (const Case& c : cases) {
        std::string out;
        for (int i = 0; i < c.lines; ++i) out += "1a:1f." + std::to_string(i % 8) + " Ethernet controller\n";
        host.install_tool("sbin/lspci", "lspci", out);
        EXPECT_EQ(is_adapter_partitioned(pm, 0x1a, 0x1f), c.want) << c.lines << " lines";
    }
    // The device goes into the selector in hexadecimal, as lspci reads it.
    EXPECT_EQ(host.calls("lspci").front(), "-s 1a:1f");

    // Eight long lines are still eight lines; a last line without a line end counts.
    host.install_tool("sbin/lspci", "lspci", std::string(7, 'x').append(3000, 'y').append("\n") + "a\nb\nc\nd\ne\nf\ng");
    EXPECT_EQ(is_adapter_partitioned(pm, 0x1a, 0x1f), 1);
}

TEST(MorvikInstalled, AnyOfTheFourPlaces) {
    for (const char* place : {"opt/vennor/utils/trebix", "sbin/trebix", "opt/vennor/utils/draxon", "sbin/draxon"}) {
        FakeHost host;
        nct_port_map pm(host.host_root());
        EXPECT_EQ(morvik_installed(pm), 0);
        host.write(place, "");
        EXPECT_EQ(morvik_installed(pm), 1) << place;
    }
}

}  // namespace
