// Inventory builder: enumerates the fabric-class devices, probes every Dediv
// adapter and fills the adapter table with its running version and its
// catalog entries. Probe failures go to a fresh error list file in /tmp.
#include "inventory/inventory.h"
#include "activation/activation.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inventory/catalog_lookup.h"
#include "inventory/versions.h"
#include "common/common_utilities.h"
#include "common/timed_command.h"
#include "run/console.h"
#include "run/stop_signal.h"
#include "policy/bundle_guard.h"

namespace {

constexpr const char* kUnitName = "dediv_ZED";
constexpr int kEnumLine = 1170;
constexpr int kVersionProbeLine = 1225;
constexpr int kCardTypeProbeLine = 1233;
constexpr int kSysfsLine = 1301;
constexpr const char* kErrorListTemplate = "/tmp/dataXXXXXX";
constexpr std::size_t kAdapterKeySize = 50;

// The error list file: a new file with owner-only permissions, left in place.
// Close-on-exec, so the probe tools do not inherit it. When it cannot be
// created its lines go to standard error instead.
class ErrorList {
public:
    ErrorList() : name_(kErrorListTemplate) {
        std::vector<char> name(name_.begin(), name_.end());
        name.push_back('\0');
        int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) {
            name_ = name.data();
            file_.reset(fdopen(fd, "w"));
            if (!file_) close(fd);
        }
        if (!file_) std::printf("Not able to open this %s file\n", name_.c_str());
    }

    const std::string& name() const { return name_; }

    void write(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(file_ ? file_.get() : stderr, fmt, ap);
        va_end(ap);
    }

    void close_file() { file_.reset(); }

private:
    std::string name_;
    file_ptr_t file_;
};

bool is_dediv_vendor(const std::string& vendor) {
    return strcasestr(vendor.c_str(), "Dediv") != nullptr || strcasestr(vendor.c_str(), "DED1") != nullptr;
}

FwEntry fw_entry_of(const XMLFW_INFO& x) {
    FwEntry e;
    // An entry without "rom" reads as version 0.0.0.
    e.rom = Version::parse(x.pxmlRom.value_or(""));
    e.pxmlName = x.pxmlName;
    e.pxmlFwImage = x.pxmlFwImage;
    e.pxmlFwImage2 = x.pxmlFwImage2;
    return e;
}

// Probes adapter i and fills its table entry. Returns true when the adapter
// was probed (version and device type known).
// `version_query_hung` is set once the version query timed out: the query
// names no adapter, so it is not run again for the run's other adapters,
// which count as not probed with the same error lines.
bool probe_adapter(RunState& st, std::size_t i, const PciAddress& pci_address, ErrorList& errors,
                   std::vector<XMLFW_INFO>& scratch, bool& version_query_hung) {
    nic_info& nic = st.g_ninfo[i];
    const std::string address = pci_address.text();
    std::optional<std::string> version;
    std::optional<std::string> dev_type;

    bool timed_out = version_query_hung;
    int rc = 1;
    if (!version_query_hung) {
        // With trusted keys, the tool runs in its view of the bundle.
        trust::ViewStart view;
        if (auto failure = open_tool_start(st, "", address, view)) refuse_bundle(st, *failure);
        std::function<int()> enter;
        if (view) enter = [&view] { return view.enter(); };
        StartFailure start;
        rc = get_firmware_version(st.bundle.tool(), static_cast<int>(i + 1), version, &timed_out, enter, &start);
        if (start.error != 0) {
            const std::string reason = start.in_before_exec ? trust::ViewStart::enter_failure_text(start.error)
                                                            : std::strerror(start.error);
            log_event(st.log, TAG_ERROR, "zer1_azevi could not be started for the version query of %s: %s\n",
                      address.c_str(), reason.c_str());
        }
        keep_tool_files(st, view, "version-query-" + address);
    }
    version_query_hung = timed_out;
    if (rc != 0)
        errors.write("\n\nFWUPG_ERROR: get_firmware_info filed RC = %d\n%s,%d\n\n", rc, kUnitName, kVersionProbeLine);
    if (timed_out)
        errors.write("\n\nFWUPG_ERROR: firmware version query timed out after %d s and was stopped\n%s,%d\n\n",
                     probe_time_limit_seconds(), kUnitName, kVersionProbeLine);
    timed_out = false;
    rc = get_card_type(pci_address, dev_type, &timed_out);
    if (rc != 0)
        errors.write("\n\nFWUPG_ERROR: get_firmware_info filed RC = %d\n%s,%d\n\n", rc, kUnitName, kCardTypeProbeLine);
    if (timed_out)
        errors.write("\n\nFWUPG_ERROR: device type query of %s timed out after %d s and was stopped\n%s,%d\n\n",
                     address.c_str(), probe_time_limit_seconds(), kUnitName, kCardTypeProbeLine);
    nic.dev_type = dev_type;

    if (!version || !dev_type) {
        errors.write("\n\nFWUPG_ERROR: Sub device ID or FW_Version is not found for %s interface\n", address.c_str());
        return false;
    }

    print_msg(st, "\nDediv ZED Card info for %s = FW_VERSION %s, BUS_INFO %s, Sub_Device_ID %s\n\n", address.c_str(),
              version->c_str(), address.c_str(), dev_type->c_str());
    nic.pinterfacename = address;
    nic.pfirmware_ver = version;
    nic.pbus_info = address;
    nic.pdrivername = std::nullopt;

    rc = get_pci_info(pci_address, nic.ids);
    if (rc != 0) {
        std::fprintf(stderr, "\n\nFWUPG_ERROR: RC = %d\n%s,%d\n\n", rc, kUnitName, kSysfsLine);
        errors.close_file();
        throw RunStop{1, "the PCI ids of " + address + " could not be read"};
    }

    std::string key = format_bounded(kAdapterKeySize, "%s-%s", nic.ids.key().c_str(), dev_type->c_str());
    int32_t count = 0;
    if (read_NIC_FW_xml_file(st, key, PciIds::hex(nic.ids.subsystem_vendor), PciIds::hex(nic.ids.subsystem_device),
                             scratch, kMaxCatalogEntries, count) == 1) {
        nic.fw.clear();
        for (int32_t k = 0; k < count && static_cast<std::size_t>(k) < scratch.size(); ++k)
            nic.fw.push_back(fw_entry_of(scratch[k]));
    } else {
        log_event(st.log, TAG_ERROR, "For %s no matching firmware file in XML\n", address.c_str());
    }

    nic.cur_rom = Version::parse(*version);
    nic.flags |= NIC_FW_KNOWN;
    return true;
}

}  // namespace

int32_t build_NIC_list(RunState& st) {
    std::vector<XMLFW_INFO> scratch;
    scratch.reserve(kMaxCatalogEntries);

    std::vector<PciAddress> addresses;
    std::vector<std::string> vendors;
    int32_t rc = get_interface_list(addresses, vendors, class_code, st.g_nNics);
    if (rc != 0) std::fprintf(stderr, "\n\nFWUPG_ERROR: get_interface_list filed RC = %d\n%s,%d\n\n", rc, kUnitName, kEnumLine);

    const auto count = static_cast<std::size_t>(st.g_nNics);

    print_message(st, "List of RoviZuri Adapters detected on the Server.................\n");
    for (std::size_t i = 0; i < count; ++i)
        print_msg(st, "[%zu] %s %s\n", i, addresses[i].text().c_str(), vendors[i].c_str());

    st.g_ninfo.assign(count, nic_info{});

    ErrorList errors;
    print_msg(st, "\nIf Device Type or FW_Version is not found for some interfaces, please check %s\n\n",
              errors.name().c_str());

    int32_t dev_type_fw_count = 0;
    bool version_query_hung = false;
    for (std::size_t i = 0; i < count; ++i) {
        st.g_ninfo[i].fw.clear();
        st.g_ninfo[i].pci_address = addresses[i];
        st.g_ninfo[i].dediv = is_dediv_vendor(vendors[i]);
        if (!st.g_ninfo[i].dediv) {
            print_msg(st, "Interface %s is not Dediv ZED one.\n", addresses[i].text().c_str());
        } else {
            ++st.g_nZavoraraPorts;
            if (!probe_adapter(st, i, addresses[i], errors, scratch, version_query_hung)) ++dev_type_fw_count;
        }
    }
    errors.close_file();
    // A stop signal during the probes of a flashing run ends it here.
    stop_if_signalled();

    // Firmware written in an earlier boot: does it run now?
    check_activation(st);

    int32_t result = 0;
    if (st.g_nZavoraraPorts == dev_type_fw_count) result = 2;
    if (st.g_nZavoraraPorts == 0) result = 1;
    return result;
}
