// Shared host utility unit: PCI enumeration and adapter probes, text file
// utilities and distribution detection, the adapter hardware database and
// the firmware query tool probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

// ---- PCI enumeration and adapter probes ----------------------------------

struct pci_filter;  // libpci

// PCI address text "%04x:%02x:%02x.%d" of domain, bus, slot and function.
inline constexpr std::size_t kMaxInterfaces = 100;    // devices returned by one enumeration
inline constexpr std::size_t kVendorNameMax = 49;     // characters kept of a vendor name
inline constexpr std::size_t kFwVersionMax = 49;      // characters kept of a running version
inline constexpr std::size_t kSysfsPathSize = 128;    // sysfs id path, terminator included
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

// Running firmware version from "./nic_fw/zer1_azevi -V -o". ppfw receives
// the version text (at most kFwVersionMax characters) as soon as a version
// line is seen. Returns 0 when the text holds at least one character.
int get_firmware_version(int pif, std::optional<std::string>& ppfw);
// The version line scan of get_firmware_version over any stream.
int firmware_version_from_output(std::FILE* out, std::optional<std::string>& ppfw);

// Device type (subsystem device id, four hex digits) from
// "lspci -nv -s <address>". Returns 0 when the subsystem line held text.
int get_card_type(const std::string& pif, std::optional<std::string>& dev_type);
// The subsystem line scan of get_card_type over any stream.
int card_type_from_output(std::FILE* out, std::optional<std::string>& dev_type);
// The lspci program the device type probe runs: /sbin/lspci, or where that
// does not exist the one in /usr/sbin or /usr/bin.
std::string lspci_program();

// ---- Text file utilities, distribution detection, hardware database ------
