// A PCI function's address and a device's four PCI ids: the one place that
// reads, writes and orders them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Domain, bus, device and function of a PCI function, as libpci numbers them.
struct PciAddress {
    static constexpr unsigned kMaxDevice = 0x1f;
    static constexpr unsigned kMaxFunction = 7;

    uint32_t domain = 0;
    uint8_t bus = 0;
    uint8_t device = 0;    // 0 to kMaxDevice
    uint8_t function = 0;  // 0 to kMaxFunction

    // Reads exactly the text that text() writes: "%04x:%02x:%02x.%d" with
    // lower-case hexadecimal digits, a domain of four to eight digits (more
    // than four only without a leading zero), a device number up to 1f and a
    // function number 0 to 7. Anything else, white space and upper case
    // included, is no address: such a text never names a sysfs path.
    static std::optional<PciAddress> parse(std::string_view text);

    // "%04x:%02x:%02x.%d", for example "0000:af:00.0".
    std::string text() const;
    // The address parts a discovery report carries: "%04x:%02x" (domain and
    // bus together), "%02x" and "%d".
    std::string domain_bus_text() const;
    std::string device_text() const;
    std::string function_text() const;

    // Same domain, bus and device: functions of one physical device.
    bool same_device(const PciAddress& other) const {
        return domain == other.domain && bus == other.bus && device == other.device;
    }
    // Numeric order of domain, bus, device and function.
    auto operator<=>(const PciAddress&) const = default;
};

// The four PCI ids of a device.
struct PciIds {
    uint32_t vendor = 0;
    uint32_t device = 0;
    uint32_t subsystem_vendor = 0;
    uint32_t subsystem_device = 0;

    // One id as "%04X": upper case, at least four digits.
    static std::string hex(uint32_t id);
    // "%04X-%04X-%04X-%04X" of vendor, device, subsystem vendor and
    // subsystem device: the start of the adapter's catalog key.
    std::string key() const;

    bool operator==(const PciIds&) const = default;
};
