// Discovery report reader and deferred update (-u): rebuilds an adapter table
// from a report written earlier with -d, looks every device up in the
// firmware catalog and flashes the devices whose recommended action asks for
// it.
//
// A report is a file anyone may have edited, and the deferred update hands a
// sysfs path built from it to the EPROM tool, so the reader keeps its limits,
// takes nothing from elements outside a device and flashes a device only when
// its PCI address is well formed.
#include <fcntl.h>
#include <libxml/globals.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlstring.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalog/catalog_reader.h"
#include "catalog/quiet_xml_errors.h"
#include "catalog/versions.h"
#include "front/console.h"
#include "report/report.h"
#include "upgrade/upgrade.h"
#include "upgrade/write_shield.h"

namespace {

constexpr int kElementStart = XML_READER_TYPE_ELEMENT;        // 1
constexpr int kElementEnd = XML_READER_TYPE_END_ELEMENT;      // 15
constexpr std::size_t kLoggedValueChars = 64;                 // of a bad value named in an event
constexpr std::size_t kAdapterKeySize = kPathSize;

struct TextReaderFree {
    void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};
using XmlReader = std::unique_ptr<xmlTextReader, TextReaderFree>;

struct XmlCharFree {
    void operator()(xmlChar* p) const { xmlFree(p); }
};
using XmlText = std::unique_ptr<xmlChar, XmlCharFree>;

// What the filling pass keeps besides the rows of the adapter table.
struct ReportFill {
    std::vector<OptText> product_id;  // per row; becomes the name of catalog entry 0
    std::vector<bool> over_limit;     // per row: a value was longer than its limit
    std::string image_type;           // the remembered image type
    int32_t idx = 0;                  // row index
    int device_depth = 0;             // open "device" elements around the node
};

// A value as an event may name it: printable ASCII kept, other bytes as \xNN,
// at most kLoggedValueChars characters of the value.
std::string loggable(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i == kLoggedValueChars) {
            out += "...";
            break;
        }
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += format_bounded(8, "\\x%02x", c);
        }
    }
    return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Node name, or "--" for a node without one.
std::string node_name(xmlTextReaderPtr reader) {
    XmlText name(xmlTextReaderName(reader));
    return name ? reinterpret_cast<const char*>(name.get()) : "--";
}

// Adds 1 to the counter when the node starts a "device" element.
void read_num_device_elements(xmlTextReaderPtr reader, int32_t& deviceCnt) {
    if (node_name(reader) == "device" && xmlTextReaderNodeType(reader) == kElementStart) ++deviceCnt;
}

// Cuts a value to `cap` - 1 characters; logs an error event and marks the
// current row when it was longer.
void bound_value(RunState& st, ReportFill& fill, nic_info* row, const std::string& element, std::string& value,
                 std::size_t cap) {
    if (value.size() <= cap - 1) return;
    log_event(st.log, TAG_ERROR, "process_node: Error %s value of %zu characters is over the limit of %zu\n",
              element.c_str(), value.size(), cap - 1);
    value.resize(cap - 1);
    if (row) fill.over_limit[static_cast<std::size_t>(fill.idx)] = true;
}

// Acts on one attribute value of the element `name`.
void take_value(RunState& st, ReportFill& fill, const std::string& name, const xmlChar* raw) {
    OptText value;
    if (raw) value = std::string(reinterpret_cast<const char*>(raw));
    std::string text = value.value_or(std::string());

    // The image type is remembered wherever it appears.
    if (name == "type") {
        nic_info* row = fill.device_depth > 0 && static_cast<std::size_t>(fill.idx) < st.g_ninfo.size()
                            ? &st.g_ninfo[static_cast<std::size_t>(fill.idx)]
                            : nullptr;
        bound_value(st, fill, row, name, text, kReportValueSize);
        fill.image_type = text;
        return;
    }
    // Everything else belongs to the device around it.
    if (fill.device_depth <= 0 || fill.idx < 0 || static_cast<std::size_t>(fill.idx) >= st.g_ninfo.size()) return;
    const std::size_t k = static_cast<std::size_t>(fill.idx);
    nic_info& row = st.g_ninfo[k];

    if (name == "device_id") {
        row.pinterfacename = value;
    } else if (name == "venid") {
        row.ven_id = axtoi(text);
    } else if (name == "devid") {
        row.dev_id = axtoi(text);
    } else if (name == "subvenid") {
        row.sub_ven_id = axtoi(text);
    } else if (name == "subdevid") {
        row.sub_dev_id = axtoi(text);
    } else if (name == "macaddress") {
        row.pcurrent_mac = value;
    } else if (name == "product_id") {
        fill.product_id[k] = value;
    } else if (name == "busnumber") {
        row.busnumber = value;
    } else if (name == "devicenumber") {
        row.devicenumber = value;
    } else if (name == "funcnumber") {
        row.funcnumber = value;
    } else if (name == "slotnumber") {
        row.pPort = value;
    } else if (name == "firmware_id") {
        bound_value(st, fill, &row, name, text, kFirmwareIdSize);
        st.firmware_id[k] = text;
    } else if (name == "active_version") {
        bound_value(st, fill, &row, name, text, kReportValueSize);
        read_FW_cur_version(st, row, fill.image_type, text);
    } else if (name == "action") {
        bound_value(st, fill, &row, name, text, kReportValueSize);
        if (contains(text, "upgrade") || contains(text, "rewrite") || contains(text, "downgrade"))
            row.flags |= NIC_SELECTED;
        // The address parts join again into the PCI address text; whether it
        // is one is checked before anything is flashed.
        row.pbus_info = row.busnumber.value_or("") + ":" + row.devicenumber.value_or("") + "." +
                        row.funcnumber.value_or("");
    }
}

// Takes what the node carries into the current row and advances the row
// index at the end of a device.
void process_node(RunState& st, xmlTextReaderPtr reader, ReportFill& fill) {
    const std::string name = node_name(reader);
    const int type = xmlTextReaderNodeType(reader);

    if (name == "device" && type == kElementEnd) {
        ++fill.idx;
        if (fill.device_depth > 0) --fill.device_depth;
    }
    if (type != kElementStart) return;

    // An empty <device/> opens no device and ends none.
    const bool opens_device = name == "device" && xmlTextReaderIsEmptyElement(reader) == 0;
    while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
        XmlText value(xmlTextReaderValue(reader));
        take_value(st, fill, name, value.get());
    }
    if (opens_device) ++fill.device_depth;
}

enum class PassResult { Done, OpenFailed, ParseFailed };

// The report file, opened by its name as given.
struct ReportFile {
    int fd = -1;
    explicit ReportFile(const std::string& path) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat sb {};
        if (fd >= 0 && (::fstat(fd, &sb) != 0 || S_ISDIR(sb.st_mode))) {
            ::close(fd);
            fd = -1;
        }
    }
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;
    ~ReportFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads the report from its beginning, handing every node to `on_node`.
// The file is opened here and handed to the reader as a descriptor, so that
// the name is taken as a local file name only: never as a URL, never "-" for
// standard input, and never unescaped to the name of another file.
template <typename OnNode>
PassResult read_report_pass(const std::string& path, OnNode on_node) {
    QuietXmlErrors quiet;
    ReportFile file(path);
    if (file.fd < 0) return PassResult::OpenFailed;
    XmlReader reader(xmlReaderForFd(file.fd, path.c_str(), nullptr, 0));
    if (!reader) return PassResult::OpenFailed;
    int rc;
    while ((rc = xmlTextReaderRead(reader.get())) == 1) on_node(reader.get());
    return rc == 0 ? PassResult::Done : PassResult::ParseFailed;
}

int32_t report_error(RunState& st, PassResult result) {
    const char* fmt = result == PassResult::OpenFailed ? "read_discovery_report: Failed to open %s\n"
                                                       : "read_discovery_report: Failed to parse %s\n";
    log_event(st.log, TAG_ERROR, fmt, st.g_XMLDiscoveryReport.c_str());
    return 2;
}

// Looks report device k up in the catalog and flashes it when it is
// selected. True when the device counts as an error.
bool update_device(RunState& st, const ReportFill& fill, std::size_t k) {
    nic_info& row = st.g_ninfo[k];
    const int32_t number = static_cast<int32_t>(k) + 1;

    if (fill.over_limit[k]) {
        log_event(st.log, TAG_ERROR, "read_discovery_report: Device %d not flashed: a value is over its limit\n",
                  number);
        return true;
    }

    std::string key = format_bounded(kAdapterKeySize, "%04X-%04X-%04X-%04X-%s", static_cast<unsigned>(row.ven_id),
                                     static_cast<unsigned>(row.dev_id), static_cast<unsigned>(row.sub_ven_id),
                                     static_cast<unsigned>(row.sub_dev_id), st.firmware_id[k].c_str());
    st.sub_dev_id_new = format_bounded(kFirmwareIdSize, "%04X", static_cast<unsigned>(row.sub_dev_id));
    st.sub_ven_id_new = format_bounded(kFirmwareIdSize, "%04X", static_cast<unsigned>(row.sub_ven_id));

    // A fresh lookup record per device, so that no image name of an earlier
    // device can be taken for this one.
    std::vector<XMLFW_INFO> record;
    int32_t matches = 0;
    if (read_NIC_FW_xml_file(st, key, record, 1, matches) != 1 || record.empty()) return true;

    // The record holds one entry: the first match, whose images are flashed.
    const XMLFW_INFO& entry = record[0];
    row.fw.assign(1, FwEntry{});
    row.fw[0].pxmlName = fill.product_id[k];
    row.fw[0].pxmlFwImage = entry.pxmlFwImage;
    row.pxmlFwImageIOPA2 = entry.pxmlFwImage2;
    row.pxmlFwImageIOPA3 = entry.pxmlFwImage3;
    row.pFwPath = entry.pxmlFwImage;

    if (row.flags & NIC_SELECTED) {
        const std::string address = row.pbus_info.value_or("");
        if (!is_report_pci_address(address)) {
            log_event(st.log, TAG_ERROR, "read_discovery_report: Device %d not flashed: bad PCI address \"%s\"\n",
                      number, loggable(address).c_str());
            return true;
        }
        if (!entry.pxmlFwImage || !entry.pxmlFwImage2) {
            log_event(st.log, TAG_ERROR, "read_discovery_report: Device %d not flashed: no image in catalog entry %s\n",
                      number, loggable(key).c_str());
            return true;
        }
    }
    do_update_firmware(st, static_cast<uint32_t>(k));
    return (st.g_iFlag & FLAG_FLASH_FAILED) != 0;
}

}  // namespace

bool is_report_pci_address(std::string_view text) {
    auto hex_digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        });
    };
    // domain ':' bus ':' device '.' function
    std::size_t c2 = text.rfind(':');
    if (c2 == std::string_view::npos || c2 == 0) return false;
    std::size_t c1 = text.rfind(':', c2 - 1);
    std::size_t dot = text.find('.', c2);
    if (c1 == std::string_view::npos || dot == std::string_view::npos) return false;
    std::string_view domain = text.substr(0, c1);
    std::string_view bus = text.substr(c1 + 1, c2 - c1 - 1);
    std::string_view device = text.substr(c2 + 1, dot - c2 - 1);
    std::string_view function = text.substr(dot + 1);

    if (!hex_digits(domain) || domain.size() < 4 || domain.size() > 8) return false;
    if (domain.size() > 4 && domain[0] == '0') return false;  // "%04x" pads to four digits only
    if (!hex_digits(bus) || bus.size() != 2) return false;
    if (!hex_digits(device) || device.size() != 2 || device > "1f") return false;
    return function.size() == 1 && function[0] >= '0' && function[0] <= '7';
}

void read_FW_cur_version(RunState& st, nic_info& pCurNinfo, std::string_view pImageType, std::string_view pVersion) {
    if (contains(pVersion, "n/a")) return;
    uint32_t major = 0, minor = 0, release = 0;
    parseversions(pVersion, major, minor, release);
    if (!contains(pImageType, "ROM")) {
        log_zavorara_event(st.log, TAG_ERROR, "read_FW_cur_version: Error Wrong image type\n");
        return;
    }
    pCurNinfo.uCurROMmaj = major;
    pCurNinfo.uCurROMmin = minor;
    pCurNinfo.uCurROMrel = release;
    pCurNinfo.flags |= NIC_FW_KNOWN;
}

int32_t read_discovery_report(RunState& st) {
    open_event_log(st.log, 2868);
    const std::string& path = st.g_XMLDiscoveryReport;

    // First pass: count the devices; nothing is kept from a report that does
    // not parse to its end.
    int32_t devices = 0;
    PassResult result = read_report_pass(path, [&](xmlTextReaderPtr r) { read_num_device_elements(r, devices); });
    if (result != PassResult::Done) return report_error(st, result);
    if (static_cast<std::size_t>(devices) > kMaxReportDevices) {
        log_event(st.log, TAG_ERROR, "read_discovery_report: %s holds %d devices, more than %zu: nothing flashed\n",
                  path.c_str(), devices, kMaxReportDevices);
        return 2;
    }

    // Second pass: one row per device.
    const std::size_t rows = static_cast<std::size_t>(devices);
    st.g_ninfo.assign(rows, nic_info{});
    st.firmware_id.assign(rows, std::string());
    ReportFill fill;
    fill.product_id.assign(rows, std::nullopt);
    fill.over_limit.assign(rows, false);
    result = read_report_pass(path, [&](xmlTextReaderPtr r) { process_node(st, r, fill); });
    if (result != PassResult::Done) return report_error(st, result);

    // Deferred update: the flashing step takes the image names from the rows.
    st.read_discovery = true;
    st.nic_count = 0;
    int32_t errors = 0;
    for (std::size_t k = 0; k < rows; ++k) {
        if (update_device(st, fill, k)) ++errors;
        ++st.nic_count;
        // A stop signal that came during this device's writes: no further
        // device is flashed.
        if (shielded_signal() != 0) return stop_after_signal(st, st.g_ninfo[k].pbus_info.value_or(""), rows - k - 1);
    }
    if (errors < devices) return 0;
    log_zavorara_event(st.log, TAG_ERROR, "read_discovery_report: Error at read_NIC_FW_xml_file\n");
    return 2;
}
