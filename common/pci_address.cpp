/*
 * Reads and writes the text forms of a PCI address and of the four PCI ids. parse() checks each
 * part of the text so strictly that only what text() would write is accepted, and text() gives
 * that same text back. The other text methods write single parts of an address, and key() joins
 * the four ids.
 */
#include "common/pci_address.h"

#include <algorithm>
#include <cstdio>

namespace {

// Four digits is what "%04x" always writes; eight is the most a 32-bit domain can take.
constexpr std::size_t kDomainMinDigits = 4;
constexpr std::size_t kDomainMaxDigits = 8;
// "%04x:%02x:%02x.%d" of the largest numbers, terminator included.
constexpr std::size_t kAddressTextSize = 20;
// "%04X" of a 32-bit id, terminator included.
constexpr std::size_t kIdTextSize = 9;

// An empty part is rejected here, so "0000::00.0" is no address.
bool lower_hex_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// Expects digits already checked by lower_hex_digits; at most eight of them, so the value fits in
// 32 bits.
uint32_t hex_value(std::string_view s) {
    uint32_t v = 0;
    for (char c : s) v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    return v;
}

}  // namespace

std::optional<PciAddress> PciAddress::parse(std::string_view text) {
    // domain ':' bus ':' device '.' function
    const std::size_t c2 = text.rfind(':');
    // c2 == 0 is refused first, so that c2 - 1 cannot wrap around. For "0000:af:00.0": c2 = 7, c1
    // = 4, dot = 10.
    if (c2 == std::string_view::npos || c2 == 0) return std::nullopt;
    const std::size_t c1 = text.rfind(':', c2 - 1);
    const std::size_t dot = text.find('.', c2);
    if (c1 == std::string_view::npos || dot == std::string_view::npos) return std::nullopt;
    const std::string_view domain = text.substr(0, c1);
    const std::string_view bus = text.substr(c1 + 1, c2 - c1 - 1);
    const std::string_view device = text.substr(c2 + 1, dot - c2 - 1);
    const std::string_view function = text.substr(dot + 1);

    if (!lower_hex_digits(domain) || domain.size() < kDomainMinDigits || domain.size() > kDomainMaxDigits)
        return std::nullopt;
    // A domain such as "00001" is refused because text() would write it as "0001", and the round
    // trip would fail.
    if (domain.size() > kDomainMinDigits && domain[0] == '0') return std::nullopt;  // "%04x" pads to four only
    if (!lower_hex_digits(bus) || bus.size() != 2) return std::nullopt;
    if (!lower_hex_digits(device) || device.size() != 2 || hex_value(device) > kMaxDevice) return std::nullopt;
    if (function.size() != 1 || function[0] < '0' || function[0] > '0' + static_cast<int>(kMaxFunction))
        return std::nullopt;

    PciAddress a;
    a.domain = hex_value(domain);
    a.bus = static_cast<uint8_t>(hex_value(bus));
    a.device = static_cast<uint8_t>(hex_value(device));
    a.function = static_cast<uint8_t>(function[0] - '0');
    return a;
}

std::string PciAddress::text() const {
    char out[kAddressTextSize];
    std::snprintf(out, sizeof out, "%04x:%02x:%02x.%u", domain, static_cast<unsigned>(bus),
                  static_cast<unsigned>(device), static_cast<unsigned>(function));
    return out;
}

std::string PciAddress::domain_bus_text() const {
    char out[kAddressTextSize];
    std::snprintf(out, sizeof out, "%04x:%02x", domain, static_cast<unsigned>(bus));
    return out;
}

std::string PciAddress::device_text() const {
    char out[kAddressTextSize];
    std::snprintf(out, sizeof out, "%02x", static_cast<unsigned>(device));
    return out;
}

std::string PciAddress::function_text() const { return std::to_string(function); }

std::string PciIds::hex(uint32_t id) {
    char out[kIdTextSize];
    std::snprintf(out, sizeof out, "%04X", id);
    return out;
}

// For ids 0xabc, 0x1, 0x2 and 0x10000 this gives "0ABC-0001-0002-10000".
std::string PciIds::key() const {
    return hex(vendor) + "-" + hex(device) + "-" + hex(subsystem_vendor) + "-" + hex(subsystem_device);
}
