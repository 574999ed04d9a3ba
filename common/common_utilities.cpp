// PCI enumeration through libpci and the three adapter probes: sysfs ids,
// the running firmware version from the EPROM tool and the device type from
// lspci.
#include "common/common_utilities.h"

#include "common/timed_command.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" {
#include <pci/pci.h>
}

namespace {

constexpr const char* kUnitName = "common_utilities";
constexpr int kSysfsOpenLine = 688;
// The version query names no adapter: the tool reports the version it reads
// when no device is named.

constexpr std::size_t kLookupNameSize = 1024;
// Columns of the version and subsystem lines where the values start.
constexpr std::size_t kVersionColumn = 20;
constexpr std::size_t kSubsystemColumn = 10;
constexpr std::size_t kDeviceTypeChars = 4;
// Characters that make up the physical device part of an address text.
constexpr std::size_t kPhysicalDeviceChars = 10;
// Bytes of a sysfs attribute file read at most: one page.
constexpr std::size_t kSysfsFileSize = 4096;

constexpr unsigned kEnumFillFlags = PCI_FILL_IDENT | PCI_FILL_BASES | PCI_FILL_CLASS;  // 0x25

struct PciAccessDeleter {
    void operator()(pci_access* a) const { pci_cleanup(a); }
};
using PciAccess = std::unique_ptr<pci_access, PciAccessDeleter>;

struct PciDevDeleter {
    void operator()(pci_dev* d) const { pci_free_dev(d); }
};
using PciDev = std::unique_ptr<pci_dev, PciDevDeleter>;

PciAddress address_of(const pci_dev& dev) {
    return {static_cast<uint32_t>(dev.domain), dev.bus, dev.dev, dev.func};
}

// Reads the hexadecimal number at the start of `text` (leading blanks, a sign
// and "0x" accepted). A field that is empty or "*" is not read.
bool wildcard_field(const std::string& text) { return text.empty() || text == "*"; }
long hex_field(const std::string& text) { return std::strtol(text.c_str(), nullptr, 16); }

// Case-insensitive substring search over C text.
bool contains_nocase(const char* haystack, const char* needle) { return strcasestr(haystack, needle) != nullptr; }

}  // namespace

// ---- PCI enumeration -----------------------------------------------------

int cmp_pci_id_nums(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()); }

const char* pci_filter_parse_pciid(pci_filter& f, const char* str) {
    const std::string text = str ? str : "";

    // Domain: the first four characters of the text.
    std::string field = text.substr(0, 4);
    if (!wildcard_field(field)) {
        long v = hex_field(field);
        if (v < 0 || v > 0xff) return "Invalid domain number";
        f.domain = static_cast<int>(v);
    }

    // Bus: the first two characters of the second ':'-separated field.
    std::size_t colon1 = text.find(':');
    if (colon1 != std::string::npos) {
        std::size_t colon2 = text.find(':', colon1 + 1);
        std::string second = text.substr(colon1 + 1, colon2 == std::string::npos ? std::string::npos : colon2 - colon1 - 1);
        field = second.substr(0, 2);
        if (!wildcard_field(field)) {
            long v = hex_field(field);
            if (v < 0 || v > 0xff) return "Invalid bus number";
            f.bus = static_cast<int>(v);
        }
    }

    std::size_t last_colon = text.rfind(':');
    std::size_t dot = text.find('.');
    if (last_colon == std::string::npos || dot == std::string::npos)
        return "Invalid input. Either colon or dot missing!";

    // Slot: between the last ':' and the first '.'. A '.' in front of the
    // last ':' leaves no slot text between them: such a text is refused.
    if (dot < last_colon) return "Invalid slot number";
    field = text.substr(last_colon + 1, dot - last_colon - 1);
    if (!wildcard_field(field)) {
        long v = hex_field(field);
        if (v < 0 || v > 0x1f) return "Invalid slot number";
        f.slot = static_cast<int>(v);
    }

    field = text.substr(dot + 1);
    if (wildcard_field(field)) return nullptr;
    long v = hex_field(field);
    if (v < 0 || v > 7) return "Invalid function number";
    f.func = static_cast<int>(v);
    return nullptr;
}

int32_t get_interface_list(std::vector<PciAddress>& pppif, std::vector<std::string>& vendor_name,
                           std::span<const int> pmatch_pattern, int32_t& pif_count) {
    pppif.clear();
    vendor_name.clear();
    pif_count = 0;

    PciAccess pacc(pci_alloc());
    pci_init(pacc.get());
    pci_filter filter;
    pci_filter_init(pacc.get(), &filter);

    // Every matching function in scan order.
    std::vector<std::string> working;
    pci_scan_bus(pacc.get());
    for (pci_dev* dev = pacc->devices; dev; dev = dev->next) {
        pci_fill_info(dev, kEnumFillFlags);
        if (!pmatch_pattern.empty() && dev->device_class == pmatch_pattern[0])
            working.push_back(address_of(*dev).text());
    }
    std::sort(working.begin(), working.end(),
              [](const std::string& a, const std::string& b) { return cmp_pci_id_nums(a, b) < 0; });

    // One function per physical device: the lowest-numbered one.
    std::vector<std::string> kept;
    for (const std::string& entry : working) {
        if (!kept.empty() && strncasecmp(entry.c_str(), kept.back().c_str(), kPhysicalDeviceChars) == 0) continue;
        kept.push_back(entry);
    }

    for (const std::string& entry : kept) {
        if (pppif.size() >= kMaxInterfaces) break;
        if (pci_filter_parse_pciid(filter, entry.c_str()) != nullptr) continue;

        PciDev dev(pci_get_dev(pacc.get(), filter.domain, filter.bus, filter.slot, filter.func));
        if (!dev) continue;
        if (dev->domain != filter.domain) dev->domain = filter.domain;
        pci_fill_info(dev.get(), kEnumFillFlags);
        pppif.push_back(address_of(*dev));

        char name[kLookupNameSize] = {};
        const char* looked_up =
            pci_lookup_name(pacc.get(), name, sizeof name, PCI_LOOKUP_VENDOR, dev->vendor_id, dev->device_id);
        std::string vendor = looked_up ? looked_up : "";
        if (vendor.size() > kVendorNameMax) vendor.resize(kVendorNameMax);
        vendor_name.push_back(std::move(vendor));
    }
    pacc.reset();

    pif_count = static_cast<int32_t>(pppif.size());
    if (pif_count == 0) {
        std::fputs("NO Interface Found\n", stdout);
        return 1;
    }
    return 0;
}

// ---- Adapter probes ------------------------------------------------------

int32_t get_pci_info(const PciAddress& pbus_info, PciIds& pids) {
    static constexpr std::array<const char*, 4> kIdFiles = {"vendor", "device", "subsystem_vendor",
                                                            "subsystem_device"};
    std::array<uint32_t, 4> ids = {};
    for (std::size_t i = 0; i < kIdFiles.size(); ++i) {
        std::string path = std::string(g_SysfsPciDevices) + "/" + pbus_info.text() + "/" + kIdFiles[i];
        file_ptr_t f;
        int err = ENAMETOOLONG;
        if (path.size() < kSysfsPathSize) {
            f.reset(std::fopen(path.c_str(), "r"));
            err = errno;
        } else {
            path.resize(kSysfsPathSize - 1);
        }
        if (!f) {
            std::fprintf(stderr, "ERROR: could not open %s (errno=%d), %s,%d\n", path.c_str(), err, kUnitName,
                         kSysfsOpenLine);
            return 1;
        }
        ids[i] = pci_id_from_stream(f.get());
    }
    pids = PciIds{ids[0], ids[1], ids[2], ids[3]};
    return 0;
}

uint32_t pci_id_from_stream(std::FILE* in) {
    // A sysfs attribute holds at most one page. The number is read whole:
    // one that does not fit 32 bits is no id (a "%x" conversion would keep
    // its low digits, so 100000ded1 would read as ded1), and neither is a
    // negative one.
    std::array<char, kSysfsFileSize + 1> text{};
    const std::size_t got = std::fread(text.data(), 1, kSysfsFileSize, in);
    text[got] = '\0';
    const char* p = text.data();
    int64_t id = 0;
    return scan_number(p, 16, id) ? static_cast<uint32_t>(id) : 0;
}

int firmware_version_from_output(std::FILE* out, std::optional<std::string>& ppfw) {
    std::array<char, kPieceSize> piece;
    while (std::fgets(piece.data(), piece.size(), out)) {
        if (!contains_nocase(piece.data(), "loader file version")) continue;
        std::string version;
        std::size_t len = std::strlen(piece.data());
        for (std::size_t i = kVersionColumn; i < len && version.size() < kFwVersionMax; ++i) {
            char c = piece[i];
            if (c > '-' && c <= '9') version.push_back(c);
        }
        ppfw = version;
        return version.empty() ? 1 : 0;
    }
    return 1;
}

int get_firmware_version(const std::string& tool, int /*pif*/, std::optional<std::string>& ppfw, bool* ptimed_out,
                         const std::function<int()>& before_exec, StartFailure* pstart) {
    // The command's words, as the shell hands them to the tool.
    const std::vector<std::string> words = {tool, "-V", "-o"};
    timed_command out(tool, words, probe_time_limit_seconds(), before_exec);
    if (pstart) *pstart = out.start_failure();
    if (!out) {
        std::fputs("\n ERROR during fetching the firmware version via zer1_azevi\n\n", stderr);
        return 1;
    }
    const int rc = firmware_version_from_output(out.get(), ppfw);
    out.close();
    if (ptimed_out) *ptimed_out = out.timed_out();
    return rc;
}

int card_type_from_output(std::FILE* out, std::optional<std::string>& dev_type) {
    std::array<char, kPieceSize> piece;
    while (std::fgets(piece.data(), piece.size(), out)) {
        if (!std::strstr(piece.data(), "Subsystem")) continue;
        std::string text;
        std::size_t len = std::strlen(piece.data());
        for (std::size_t i = kSubsystemColumn; i < len; ++i) {
            if (piece[i] != ' ') text.push_back(piece[i]);
        }
        // The line end goes; a piece cut from a longer line, or a last line
        // without a line end, keeps its last character.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (text.empty()) return 1;

        // The device type: the characters after the last ':', at most four.
        std::size_t colon = text.rfind(':');
        if (colon != std::string::npos && colon + 1 < text.size())
            dev_type = text.substr(colon + 1, kDeviceTypeChars);
        return 0;
    }
    return 1;
}

std::string lspci_program() {
    if (access("/sbin/lspci", F_OK) == 0) return "/sbin/lspci";
    for (const char* path : {"/usr/sbin/lspci", "/usr/bin/lspci"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return "/sbin/lspci";
}

int get_card_type(const PciAddress& pif, std::optional<std::string>& dev_type, bool* ptimed_out) {
    // The address goes into a shell command: its text holds hexadecimal
    // digits, ':' and '.' only.
    timed_command out(lspci_program() + " -nv -s " + pif.text() + " 2>&1", probe_time_limit_seconds());
    if (!out) {
        std::fputs("\n ERROR to find the card type of given bus id\n\n", stderr);
        return 1;
    }
    const int rc = card_type_from_output(out.get(), dev_type);
    out.close();
    if (ptimed_out) *ptimed_out = out.timed_out();
    return rc;
}

// ---- Stream helpers ------------------------------------------------------

bool read_stream_line(std::FILE* in, std::string& line) {
    line.clear();
    int c;
    while ((c = std::getc(in)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') return true;
    }
    return !line.empty() && !std::ferror(in);
}

bool scan_number(const char*& p, int base, int64_t& value) {
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(p, &end, base);
    if (end == p || errno == ERANGE) return false;
    bool fits = base == 16 ? (v >= 0 && v <= static_cast<long long>(UINT32_MAX)) : (v >= INT32_MIN && v <= INT32_MAX);
    if (!fits) return false;
    value = v;
    p = end;
    return true;
}
