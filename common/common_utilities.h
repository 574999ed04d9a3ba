// Shared host utility unit: PCI enumeration and adapter probes, text file
// utilities and distribution detection, the adapter hardware database and
// the firmware query tool probe.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/process_runner.h"

// ---- PCI enumeration and adapter probes ----------------------------------

struct pci_filter;  // libpci

// PCI address text "%04x:%02x:%02x.%d" of domain, bus, slot and function.
inline constexpr std::size_t kMaxInterfaces = 100;    // devices returned by one enumeration
inline constexpr std::size_t kVendorNameMax = 49;     // characters kept of a vendor name
inline constexpr std::size_t kFwVersionMax = 49;      // characters kept of a running version
inline constexpr std::size_t kSysfsPathSize = 128;    // sysfs id path, terminator included
// Output lines of the probe and query commands are read in pieces of this
// many bytes, terminator included (499 characters).
inline constexpr std::size_t kPieceSize = 500;
inline constexpr const char* g_SysfsPciDevices = "/sys/bus/pci/devices";

// Lists the PCI devices whose class equals pmatch_pattern[0], sorted by
// address, one function (the lowest) per physical device, at most
// kMaxInterfaces of them, with their vendor names from libpci. Returns 0 when
// at least one device was found; otherwise prints "NO Interface Found\n" on
// stdout and returns 1.
int32_t get_interface_list(std::vector<std::string>& pppif, std::vector<std::string>& vendor_name,
                           std::span<const int> pmatch_pattern, int32_t& pif_count);

// Reads a PCI address text into the domain, bus, slot and func fields of f.
// Returns nullptr on success or a constant message; fields whose text is
// empty or "*" keep their value.
const char* pci_filter_parse_pciid(pci_filter& f, const char* str);

// Case-insensitive comparison of two address texts: <0, 0, >0.
int cmp_pci_id_nums(const std::string& a, const std::string& b);

// Reads vendor, device, subsystem_vendor and subsystem_device of the device
// from sysfs. Returns 0 and writes all four outputs, or 1 and leaves them.
int32_t get_pci_info(const std::string& pbus_info, int32_t& ppci_ven, int32_t& ppci_dev, int32_t& ppci_sub_ven,
                     int32_t& ppci_sub_dev);

// The id of one sysfs id file: one hexadecimal number (leading white space
// and "0x" accepted). Content that does not scan, and a number that is
// negative or does not fit 32 bits, give 0.
uint32_t pci_id_from_stream(std::FILE* in);

// Running firmware version from "./nic_fw/zer1_azevi -V -o". ppfw receives
// the version text (at most kFwVersionMax characters) as soon as a version
// line is seen. Returns 0 when the text holds at least one character. The
// query runs under the probe time limit (common/timed_command.h); output
// after the limit counts as never written, and *ptimed_out, when given, tells
// whether the limit passed.
// The tool is started without a shell, with the argument vector a shell would
// have given it; `before_exec`, when set, runs in the child just before the
// exec (for a signed bundle: the tool's view of the bundle is entered).
// *pstart, when given, receives why the tool could not be started (error 0
// when it was).
int get_firmware_version(int pif, std::optional<std::string>& ppfw, bool* ptimed_out = nullptr,
                         const std::function<int()>& before_exec = {}, StartFailure* pstart = nullptr);
// The version line scan of get_firmware_version over any stream.
int firmware_version_from_output(std::FILE* out, std::optional<std::string>& ppfw);

// Device type (subsystem device id, four hex digits) from
// "lspci -nv -s <address>". Returns 0 when the subsystem line held text.
// Runs under the probe time limit, as get_firmware_version.
int get_card_type(const std::string& pif, std::optional<std::string>& dev_type, bool* ptimed_out = nullptr);
// The subsystem line scan of get_card_type over any stream.
int card_type_from_output(std::FILE* out, std::optional<std::string>& dev_type);
// The lspci program the device type probe runs: /sbin/lspci, or where that
// does not exist the one in /usr/sbin or /usr/bin.
std::string lspci_program();

// ---- Text file utilities, distribution detection, hardware database ------

// Root under which the library's fixed host paths are looked up: the
// distribution release files under /etc, the PCI device directory under /sys
// and the server tools under /sbin and /opt. Empty on a real host; a test
// points it at a directory that mirrors those paths.
struct host_root_t {
    std::string prefix;
    std::string operator()(std::string_view path) const { return prefix + std::string(path); }
};

using opt_text_t = std::optional<std::string>;  // none, or a text

struct file_closer_t {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr_t = std::unique_ptr<std::FILE, file_closer_t>;

// A shell command whose standard output is read, started through the
// process runner (common/process_runner.h) as "/bin/sh -c command". Pending
// output on stdout and stderr is flushed before the command starts; close()
// and the destructor close the pipe and wait for the command.
class command_pipe {
public:
    explicit command_pipe(const std::string& command);
    ~command_pipe() { close(); }
    command_pipe(const command_pipe&) = delete;
    command_pipe& operator=(const command_pipe&) = delete;

    explicit operator bool() const { return child_ && child_->output() != nullptr; }
    std::FILE* get() const { return child_ ? child_->output() : nullptr; }
    // Waits for the command; returns its wait status, -1 when nothing runs.
    int close();

private:
    std::unique_ptr<child_process> child_;
};

// Reads one whole line of any length, its line break included, into `line`.
// Returns false at the end of the input or on a read error; a last line
// without a line break is returned as it is.
bool read_stream_line(std::FILE* in, std::string& line);

// Reads one number at p as the %x (base 16) or %d (base 10) conversion would:
// leading white space, a sign, "0x" in base 16. A number that does not fit
// (0..0xffffffff in base 16, a signed 32-bit value in base 10) is not read.
// On success stores the value, moves p past the number and returns true.
bool scan_number(const char*& p, int base, int64_t& value);

// Allocation failure of a shared unit that cannot go on: prints
// "ERROR: malloc failed (errno=%d), %s,%d\n" with the unit name and line on
// standard error and aborts the process.
[[noreturn]] void malloc_failed(const char* unit, int line);

// Linux distributions and their display texts.
enum linux_distro_name_t : int32_t {
    unknown_distro = 0,
    rh_distro = 1,
    suse_distro = 2,
    vmware_distro = 3,
    zen_distro = 4,
    fedora_core_distro = 5,
};
inline constexpr std::array<const char*, 6> linux_distro_name = {"unknown", "Red Hat", "SUSE",
                                                                  "Vmware",  "Zen",     "Fedora Core"};

enum linux_distro_type_t : int32_t {
    unknown_distro_type = 0,
    rh_as = 1,
    rh_es = 2,
    rh_ws = 3,
    suse_es = 4,
};
inline constexpr std::array<const char*, 5> linux_distro_type = {"unknown", "AS", "ES", "WS", "ES"};

enum link_status_t : int32_t {
    link_unknown = 0,
    link_up = 1,
    link_down = 2,
    link_failed = 3,
    link_degraded = 4,
};
inline constexpr std::array<const char*, 5> link_status_text = {"unknown", "up", "down", "failed", "degraded"};

enum ipv6_link_scope_t : int32_t {
    ipv6_global_scope = 0,
    ipv6_link_scope = 1,
    ipv6_site_scope = 2,
    ipv6_v4compat_scope = 3,
    ipv6_host_scope = 4,
    ipv6_loopback_scope = 5,
    ipv6_unspecified_scope = 6,
};
inline constexpr std::array<const char*, 7> ipv6_link_scope_text = {"global", "link",     "site",       "v4compat",
                                                                    "host",   "loopback", "unspecified"};

// Line reader state, owned by the caller and handed to every call.
struct read_a_line_vars_t {
    file_ptr_t pfile;          // the open stream, or none while no file is open
    std::string pa_line;       // the line last read, line break included
    std::size_t line_len = 0;  // capacity of the line buffer in bytes
};

// Sets the stream and the line buffer to none and the size to 0.
void alloc_read_a_line_vars(read_a_line_vars_t& vars);
// Opens pfile_name on first use (the name is not looked at while a stream is
// open) and reads its next line. Returns the number of characters read, or -1
// when the file cannot be opened, at its end, on a read error or when the
// line does not fit in memory.
ssize_t read_a_line(const std::string& pfile_name, read_a_line_vars_t& vars);
// Closes an open stream and releases the line buffer; does nothing while no
// stream is open.
void free_read_a_line_vars(read_a_line_vars_t& vars);

// Collects the lines of the file that begin, after leading spaces, with the
// token, with no '#' before it. remove_nl non-zero drops each line's line
// break. Returns the number of lines, also stored in ptoken_count.
int32_t read_tokens(const std::string& pfile_name, std::string_view ptoken_to_match, int32_t remove_nl,
                    std::vector<std::string>& ppptokens_found, int32_t& ptoken_count);
// Releases the lines of a token list from the last to the first, then the
// list itself.
void free_read_tokens(std::vector<std::string>& ppplines, int32_t count);
// Removes every character of ptrim from both ends of pstring.
void trim_chars(std::string& pstring, std::string_view ptrim);

// Distribution, edition and major version from the first line of the first
// release file that opens ("/etc/redhat-release", "/etc/SuSE-release",
// "/etc/SUSE-release"). ppofficial_distro_name, when given, receives that
// line trimmed. Returns 0 when a known distribution was recognised, else 1.
int32_t detect_linux_distro(linux_distro_name_t& pname, linux_distro_type_t& ptype, int32_t& pversion,
                            std::optional<std::string>* ppofficial_distro_name, const host_root_t& root = {});

// Adapter hardware database.
inline constexpr std::size_t kInfNameSize = 60;  // characters of an INF name field
inline constexpr std::size_t kNicHwRows = 111;   // models in the database

struct nic_hw_db_t {
    int32_t pci_ven = 0;
    int32_t pci_dev = 0;
    int32_t pci_sub_ven = 0;
    int32_t pci_sub_dev = 0;
    opt_text_t poem;
    opt_text_t ppca_part_number;
    opt_text_t pspares_part_number;
    opt_text_t pboard_rev;
    opt_text_t pport_type;
    opt_text_t pbus_type;
    int32_t inf_name_len = 0;                 // characters of inf_name in use, 0 when none
    std::array<char, kInfNameSize> inf_name{};  // substituted in the table, plain in a copy
};

// Deep copy of the model with these ids, its INF name decoded. Returns 0 and
// sets ppdbs, or 1 and sets it to none when no model matches.
int32_t get_db_struct_info(const int32_t& ppci_ven, const int32_t& ppci_dev, const int32_t& ppci_sub_ven,
                           const int32_t& ppci_sub_dev, std::unique_ptr<nic_hw_db_t>& ppdbs);
// Releases a copy made by get_db_struct_info; nothing happens for none.
void free_db_struct_info(std::unique_ptr<nic_hw_db_t>* ppdbs);
// 1 when the ids name no model of the database, 0 when they name one.
int32_t non_zq_nic(const int32_t& ppci_ven, const int32_t& ppci_dev, const int32_t& ppci_sub_ven,
                   const int32_t& ppci_sub_dev);

// Driver information of a network interface.
struct ethtool_info {
    opt_text_t pdriver_name;
    opt_text_t pdriver_version;
    opt_text_t pfirmware_version;
    opt_text_t pbus_info;
    link_status_t link_status = link_unknown;
};

// Addresses of a network interface.
struct dynamic_interface_info_t {
    opt_text_t pip_addr;
    opt_text_t pnetmask;
    opt_text_t pbroadcast;
    opt_text_t pcurrent_mac;
    opt_text_t pipv6_addr;
    opt_text_t pipv6_shorthand_addr;
    uint32_t pipv6_refix_length = 0;
    ipv6_link_scope_t ipv6_scope = ipv6_global_scope;
    link_status_t if_status = link_unknown;
};

void free_ethtool_info_members(ethtool_info& pet_info);
void free_dynamic_interface_info(dynamic_interface_info_t& pif);

// Firmware value query tool.
inline constexpr std::size_t kQueryCommandSize = 500;  // command line and pattern, terminator included
inline constexpr std::size_t kQueryValueSize = 50;     // result text, terminator included

// Runs "./nic_fw/quarvell -d <pif> q" and takes the value of the first output
// line that contains fw_match_pattern (any case). ppfw receives the value as
// soon as such a line is seen. Returns 0 when the value holds at least one
// character, else 1.
int32_t get_firmware_info(const std::string& pif, std::optional<std::string>& ppfw,
                          std::string_view fw_match_pattern);
