// Simulated host for end-to-end tests: a per-test directory holding a fake
// PCI sysfs tree, a fake pci.ids, a private /tmp and a working directory with
// its own nic_fw/ (catalog, images, fake zer1_azevi). `run` starts the real
// qelvex binary in a private mount namespace in which the fake tree is bound
// over /sys/bus/pci, the fake pci.ids over /usr/share/misc/pci.ids and the
// private tmp over /tmp, so libpci, lspci and qelvex see only the fake host.
// Nothing outside the test's own directory is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace simhost {

// Default vendor id of the adapters.
inline constexpr uint16_t kDedivVendor = 0xDED1;

struct PciDevice {
    std::string address;  // "0000:81:00.0"
    uint16_t vendor = kDedivVendor;
    uint16_t device = 0x1234;
    uint16_t sub_vendor = kDedivVendor;
    uint16_t sub_device = 0xABCD;
    uint32_t class_code = 0x020800;  // fabric controller
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // stdout
    std::string err;  // stderr
};

// One recorded zer1_azevi invocation: its full argument vector, argv[0]
// included.
using ToolCall = std::vector<std::string>;

class Host {
public:
    Host();   // fresh directory under the test's temporary area
    ~Host();  // removes it
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // ---- PCI bus ---------------------------------------------------------
    // Adds a device directory with vendor, device, subsystem_vendor,
    // subsystem_device, class, irq, config (256 bytes), resource, resource0.
    void add_device(const PciDevice& dev);
    // Overwrites (or, with nullopt, deletes) one sysfs attribute file of a
    // device already added, e.g. set_sysfs_file("0000:81:00.0", "subsystem_device", "garbage").
    void set_sysfs_file(const std::string& address, const std::string& name, const std::optional<std::string>& content);

    // ---- Vendor names (the fake pci.ids) --------------------------------
    // By default the id database names 0xDED1 "Dediv Rovi-Zuri Corporation"
    // and 0x1BAD "Other Fabric Co". Set a name, or remove it with nullopt
    // (libpci then answers "Vendor ded1").
    void set_vendor_name(uint16_t vendor, const std::optional<std::string>& name);

    // ---- nic_fw/ ---------------------------------------------------------
    void set_catalog(const std::string& xml);  // nic_fw/NICFWData.xml
    void remove_catalog();
    // What `zer1_azevi -V -o` prints (default "Loader File Version: 1.2.3\n").
    void set_version_output(const std::string& text);
    // Exit status of each flashing run, in order; runs beyond the list exit 0.
    void set_flash_statuses(const std::vector<int>& statuses);
    // Makes the next flashing run (index from 0) die by SIGKILL.
    void set_flash_crash(int run_index);
    void remove_tool();                                     // no nic_fw/zer1_azevi
    void make_tool_not_executable();                        // chmod 0644
    // Writes any file below the working directory (parents created).
    void write_file(const std::string& relpath, const std::string& content);
    std::string read_file(const std::string& relpath) const;  // "" when missing
    bool exists(const std::string& relpath) const;

    // ---- Running ---------------------------------------------------------
    // Runs qelvex with the given words after the program name. stdin_text
    // nullopt: standard input is closed (reads hit end of input at once).
    RunResult run(const std::vector<std::string>& args, const std::optional<std::string>& stdin_text = std::nullopt,
                  int timeout_seconds = 60);

    // zer1_azevi flashing calls recorded since the host was made (the -V -o
    // version queries are not listed), in order.
    std::vector<ToolCall> flash_calls() const;
    // Number of `-V -o` version queries made.
    int version_queries() const;

    std::string event_log() const;  // contents of dediv_ZED.log
    // Names and contents of the files created in the private /tmp.
    std::vector<std::filesystem::path> tmp_files() const;
    // Contents of the single /tmp/dataXXXXXX error list file of the last run
    // ("" when none).
    std::string error_list() const;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path workdir() const { return root_ / "work"; }
    std::filesystem::path sysfs() const { return root_ / "sys"; }  // bound over /sys/bus/pci

private:
    std::filesystem::path root_;
};

}  // namespace simhost
