// Command-line entry to the simulated host, for tests that drive qelvex from
// outside a C++ test (shell scripts, Ansible):
//
//   simhost_cli create HOSTDIR [--device ADDRESS[=VENDOR:DEVICE:SUBVENDOR:SUBDEVICE]]...
//       Makes a host directory: sys/devices/<address>/... (a fake PCI sysfs
//       tree), pci.ids (a fake id database), tmp/, lock/, run/, state/
//       and config/. Ids are
//       hexadecimal; the default is ded1:1234:ded1:abcd, a fabric controller.
//   simhost_cli run HOSTDIR -- PROGRAM [ARGS...]
//       Runs PROGRAM (searched in PATH when it holds no '/') in the current
//       directory, inside a private mount namespace in which HOSTDIR's tree
//       covers /sys/bus/pci, its pci.ids the system's id database, its tmp/
//       /tmp, its run/ /run, its lock/ /run/lock, its state/
//       /var/lib/qelvex, its config/ /etc/qelvex and its boot_id file
//       /proc/sys/kernel/random/boot_id (a simulated reboot: write a new id
//       into it) (where a host directory lacks one of these, that path is
//       left alone). The exit status is
//       PROGRAM's; 125 when
//       the host cannot be entered. Needs root.
//
// The working directory (with nic_fw/, the fake EPROM tool and its state
// files) is the caller's: the host directory holds only what the mounts
// cover.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "simhost.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kUsage = 2;
constexpr int kSetupFailed = 125;

int usage() {
    std::fputs("usage: simhost_cli create HOSTDIR [--device ADDRESS[=VENDOR:DEVICE:SUBVENDOR:SUBDEVICE]]...\n"
               "       simhost_cli run HOSTDIR -- PROGRAM [ARGS...]\n",
               stderr);
    return kUsage;
}

bool parse_hex16(const std::string& text, uint16_t& out) {
    if (text.empty() || text.size() > 4) return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0') return false;
    out = static_cast<uint16_t>(v);
    return true;
}

// ADDRESS[=VENDOR:DEVICE:SUBVENDOR:SUBDEVICE]
bool parse_device(const std::string& text, simhost::PciDevice& dev) {
    size_t eq = text.find('=');
    dev.address = text.substr(0, eq);
    if (dev.address.size() != 12 || dev.address.find('/') != std::string::npos) return false;
    if (eq == std::string::npos) return true;
    std::vector<std::string> ids;
    std::string rest = text.substr(eq + 1);
    for (size_t start = 0;;) {
        size_t colon = rest.find(':', start);
        ids.push_back(rest.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return ids.size() == 4 && parse_hex16(ids[0], dev.vendor) && parse_hex16(ids[1], dev.device) &&
           parse_hex16(ids[2], dev.sub_vendor) && parse_hex16(ids[3], dev.sub_device);
}

int create(const fs::path& root, const std::vector<std::string>& args) {
    std::vector<simhost::PciDevice> devices;
    for (size_t i = 0; i < args.size(); i++) {
        simhost::PciDevice dev;
        if (args[i] != "--device" || i + 1 >= args.size() || !parse_device(args[i + 1], dev)) return usage();
        devices.push_back(dev);
        i++;
    }
    std::error_code ec;
    fs::create_directories(root / "sys/devices", ec);
    if (!ec) fs::create_directories(root / "tmp", ec);
    if (!ec) fs::permissions(root / "tmp", fs::perms::all | fs::perms::sticky_bit, ec);
    if (!ec) fs::create_directories(root / "lock", ec);
    if (!ec) fs::create_directories(root / "run/lock", ec);
    if (!ec) fs::create_directories(root / "state", ec);
    if (!ec) fs::create_directories(root / "config", ec);
    if (ec) {
        std::fprintf(stderr, "simhost: cannot make %s: %s\n", root.c_str(), ec.message().c_str());
        return kSetupFailed;
    }
    for (const auto& dev : devices) simhost::write_device(root / "sys", dev);
    std::ofstream ids(root / "pci.ids", std::ios::trunc);
    ids << simhost::pci_ids_text(simhost::default_vendor_names());
    for (const auto& dev : devices)
        if (!fs::exists(root / "sys/devices" / dev.address / "config", ec)) ids.setstate(std::ios::failbit);
    if (!ids) {
        std::fprintf(stderr, "simhost: cannot write the host in %s\n", root.c_str());
        return kSetupFailed;
    }
    return 0;
}

// PROGRAM as execvp would find it.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0;;) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string::npos) return name;
        start = colon + 1;
    }
}

int run(const fs::path& root, char** argv) {
    std::error_code ec;
    fs::path host = fs::canonical(root, ec);
    if (ec || !fs::is_directory(host / "sys/devices") || !fs::is_directory(host / "tmp")) {
        std::fprintf(stderr, "simhost: %s is not a host directory (simhost_cli create makes one)\n", root.c_str());
        return kSetupFailed;
    }
    simhost::HostMounts m;
    m.sysfs = (host / "sys").string();
    m.pci_ids = (host / "pci.ids").string();
    m.pci_ids_targets = simhost::system_pci_ids_files();
    m.tmp = (host / "tmp").string();
    if (fs::is_directory(host / "run/lock", ec)) m.run = (host / "run").string();
    if (fs::is_directory(host / "lock", ec) && fs::is_directory("/run/lock", ec)) m.lock = (host / "lock").string();
    if (fs::is_directory(host / "state", ec)) m.state = (host / "state").string();
    if (fs::is_directory(host / "config", ec)) m.config = (host / "config").string();
    m.overlay = (host / "overlay").string();
    if (fs::is_regular_file(host / "boot_id", ec)) m.boot_id = (host / "boot_id").string();

    // Opened before the mounts, so that a program below /tmp stays reachable.
    std::string program = find_program(argv[0]);
    int prog = ::open(program.c_str(), O_PATH | O_CLOEXEC);
    if (prog < 0) {
        std::fprintf(stderr, "simhost: cannot open program %s: %s\n", program.c_str(), std::strerror(errno));
        return kSetupFailed;
    }
    std::fflush(nullptr);
    simhost::enter_host_mounts(m);
    simhost::exec_program(prog, argv, environ);
    std::fprintf(stderr, "simhost: cannot execute %s: %s\n", program.c_str(), std::strerror(errno));
    return kSetupFailed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string command = argv[1];
    fs::path root = argv[2];
    if (command == "create") return create(root, std::vector<std::string>(argv + 3, argv + argc));
    if (command == "run" && argc >= 5 && std::strcmp(argv[3], "--") == 0) return run(root, argv + 4);
    return usage();
}
