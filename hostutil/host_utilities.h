// Host utility library: operations of the maker's shared utility units for
// its other host tools, built and tested here but not linked into qelvex,
// whose runs call none of them: text file utilities and
// distribution detection (text_files.cpp), the adapter hardware database
// (nic_hw_db.cpp, with the codec of encode_string.h) and the firmware query
// tool probe (firmware_query.cpp). The slot and bay port map and the legacy
// probes have headers of their own.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/common_utilities.h"
#include "common/process_runner.h"

// Root under which the library's fixed host paths are looked up: the
// distribution release files under /etc, the PCI device directory under /sys
// and the server tools under /sbin and /opt. Empty on a real host; a test
// points it at a directory that mirrors those paths.
struct host_root_t {
    std::string prefix;
    std::string operator()(std::string_view path) const { return prefix + std::string(path); }
};

using opt_text_t = std::optional<std::string>;  // none, or a text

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
