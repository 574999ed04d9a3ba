// Shared host utility unit: PCI enumeration and the adapter probes that the
// runs call, and the stream helpers they share with the host utility library
// (hostutil/).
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

#include "common/pci_address.h"
#include "common/process_runner.h"


// ---- PCI enumeration and adapter probes ----------------------------------

struct pci_filter;  // libpci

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
// kMaxInterfaces of them, with their vendor names from libpci. The addresses
// are sorted and checked as their texts (PciAddress::text()), with
// cmp_pci_id_nums and pci_filter_parse_pciid. Returns 0 when
// at least one device was found; otherwise prints "NO Interface Found\n" on
// stdout and returns 1.
int32_t get_interface_list(std::vector<PciAddress>& pppif, std::vector<std::string>& vendor_name,
                           std::span<const int> pmatch_pattern, int32_t& pif_count);

// Reads a PCI address text into the domain, bus, slot and func fields of f.
// Returns nullptr on success or a constant message; fields whose text is
// empty or "*" keep their value.
const char* pci_filter_parse_pciid(pci_filter& f, const char* str);

// Case-insensitive comparison of two address texts: <0, 0, >0.
int cmp_pci_id_nums(const std::string& a, const std::string& b);

// Reads vendor, device, subsystem_vendor and subsystem_device of the device
// from sysfs. Returns 0 and writes all four ids, or 1 and leaves them.
int32_t get_pci_info(const PciAddress& pbus_info, PciIds& ids);

// The id of one sysfs id file: one hexadecimal number (leading white space
// and "0x" accepted). Content that does not scan, and a number that is
// negative or does not fit 32 bits, give 0.
uint32_t pci_id_from_stream(std::FILE* in);

// Running firmware version from "<tool> -V -o" (the run's tool is
// "./nic_fw/zer1_azevi"). ppfw receives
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
int get_firmware_version(const std::string& tool, int pif, std::optional<std::string>& ppfw, bool* ptimed_out = nullptr,
                         const std::function<int()>& before_exec = {}, StartFailure* pstart = nullptr);
// The version line scan of get_firmware_version over any stream.
int firmware_version_from_output(std::FILE* out, std::optional<std::string>& ppfw);

// Device type (subsystem device id, four hex digits) from
// "lspci -nv -s <address>". Returns 0 when the subsystem line held text.
// Runs under the probe time limit, as get_firmware_version.
int get_card_type(const PciAddress& pif, std::optional<std::string>& dev_type, bool* ptimed_out = nullptr);
// The subsystem line scan of get_card_type over any stream.
int card_type_from_output(std::FILE* out, std::optional<std::string>& dev_type);
// The lspci program the device type probe runs: /sbin/lspci, or where that
// does not exist the one in /usr/sbin or /usr/bin.
std::string lspci_program();

// ---- Stream helpers ------------------------------------------------------

struct file_closer_t {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr_t = std::unique_ptr<std::FILE, file_closer_t>;

// Reads one whole line of any length, its line break included, into `line`.
// Returns false at the end of the input or on a read error; a last line
// without a line break is returned as it is.
bool read_stream_line(std::FILE* in, std::string& line);

// Reads one number at p as the %x (base 16) or %d (base 10) conversion would:
// leading white space, a sign, "0x" in base 16. A number that does not fit
// (0..0xffffffff in base 16, a signed 32-bit value in base 10) is not read.
// On success stores the value, moves p past the number and returns true.
bool scan_number(const char*& p, int base, int64_t& value);
