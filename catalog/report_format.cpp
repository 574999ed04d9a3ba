// Discovery report rows and the plan of the deferred update.
//
// A report is a file anyone may have edited, and the deferred update hands a
// sysfs path built from it to the EPROM tool, so the reading keeps its
// limits, takes nothing from elements outside a device and a device is
// flashed only when its PCI address is well formed.
#include "catalog/report_format.h"

#include <fcntl.h>
#include <libxml/globals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlstring.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "catalog/quiet_xml_errors.h"
#include "common/owned_fd.h"
#include "common/version.h"

namespace {

constexpr int kElementStart = XML_READER_TYPE_ELEMENT;    // 1
constexpr int kElementEnd = XML_READER_TYPE_END_ELEMENT;  // 15
constexpr std::size_t kLoggedValueChars = 64;             // of a bad value named in an event

struct TextReaderFree {
    void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};
using XmlReader = std::unique_ptr<xmlTextReader, TextReaderFree>;

struct XmlCharFree {
    void operator()(xmlChar* p) const { xmlFree(p); }
};
using XmlText = std::unique_ptr<xmlChar, XmlCharFree>;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Node name, or "--" for a node without one.
std::string node_name(xmlTextReaderPtr reader) {
    XmlText name(xmlTextReaderName(reader));
    return name ? reinterpret_cast<const char*>(name.get()) : "--";
}

long node_line(xmlTextReaderPtr reader) {
    xmlNodePtr node = xmlTextReaderCurrentNode(reader);
    return node ? xmlGetLineNo(node) : 0;
}

// The report file, opened by its name as given: none for a directory.
OwnedFd open_report_file(const std::string& path) {
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat sb {};
    if (fd && (::fstat(fd.get(), &sb) != 0 || S_ISDIR(sb.st_mode))) fd.reset();
    return fd;
}

enum class PassResult { Done, OpenFailed, ParseFailed };

// Reads the report from its beginning, handing every node to `on_node`. The
// file is opened here and handed to the reader as a descriptor, so that the
// name is taken as a local file name only: never as a URL, never "-" for
// standard input, and never unescaped to the name of another file.
template <typename OnNode>
PassResult read_report_pass(const std::string& path, ReportParse& parse, OnNode on_node) {
    QuietXmlErrors quiet;
    const OwnedFd file = open_report_file(path);
    if (!file) return PassResult::OpenFailed;
    XmlReader reader(xmlReaderForFd(file.get(), path.c_str(), nullptr, 0));
    if (!reader) return PassResult::OpenFailed;
    int rc;
    while ((rc = xmlTextReaderRead(reader.get())) == 1) on_node(reader.get());
    if (rc == 0) return PassResult::Done;
    if (const xmlError* error = xmlGetLastError()) {
        parse.error_line = error->line;
        parse.error_message = error->message ? error->message : "";
        while (!parse.error_message.empty() &&
               (parse.error_message.back() == '\n' || parse.error_message.back() == ' '))
            parse.error_message.pop_back();
    }
    return PassResult::ParseFailed;
}

ReportParse::Status status_of(PassResult r) {
    return r == PassResult::OpenFailed ? ReportParse::Status::OpenFailed : ReportParse::Status::ParseFailed;
}

// What the filling pass keeps besides the rows.
struct ReportFill {
    std::string image_type;  // the remembered image type
    int32_t idx = 0;         // row index
    int device_depth = 0;    // open "device" elements around the node
    long line = 0;           // line of the element being read
};

// Cuts a value to `cap` - 1 characters; records an error event and marks the
// current row when it was longer.
void bound_value(ReportParse& parse, ReportFill& fill, ReportDevice* row, const std::string& element,
                 std::string& value, std::size_t cap) {
    if (value.size() <= cap - 1) return;
    parse.events.push_back({ReportEvent::Kind::ValueTooLong, fill.line, element, value.size(), cap - 1});
    value.resize(cap - 1);
    if (row) row->over_limit = true;
}

// Acts on one attribute value of the element `name`.
void take_value(ReportParse& parse, ReportFill& fill, const std::string& name, const xmlChar* raw) {
    OptText value;
    if (raw) value = std::string(reinterpret_cast<const char*>(raw));
    std::string text = value.value_or(std::string());
    auto& rows = parse.rows;

    // The image type is remembered wherever it appears.
    if (name == "type") {
        ReportDevice* row = fill.device_depth > 0 && static_cast<std::size_t>(fill.idx) < rows.size()
                                ? &rows[static_cast<std::size_t>(fill.idx)]
                                : nullptr;
        bound_value(parse, fill, row, name, text, kReportValueSize);
        fill.image_type = text;
        return;
    }
    // Everything else belongs to the device around it.
    if (fill.device_depth <= 0 || fill.idx < 0 || static_cast<std::size_t>(fill.idx) >= rows.size()) return;
    ReportDevice& row = rows[static_cast<std::size_t>(fill.idx)];

    if (name == "device_id") {
        row.device_id = value;
    } else if (name == "venid") {
        row.ids.vendor = static_cast<uint32_t>(axtoi(text));
    } else if (name == "devid") {
        row.ids.device = static_cast<uint32_t>(axtoi(text));
    } else if (name == "subvenid") {
        row.ids.subsystem_vendor = static_cast<uint32_t>(axtoi(text));
    } else if (name == "subdevid") {
        row.ids.subsystem_device = static_cast<uint32_t>(axtoi(text));
    } else if (name == "macaddress") {
        row.macaddress = value;
    } else if (name == "product_id") {
        row.product_id = value;
    } else if (name == "busnumber") {
        row.busnumber = value;
    } else if (name == "devicenumber") {
        row.devicenumber = value;
    } else if (name == "funcnumber") {
        row.funcnumber = value;
    } else if (name == "slotnumber") {
        row.slotnumber = value;
    } else if (name == "firmware_id") {
        bound_value(parse, fill, &row, name, text, kFirmwareIdSize);
        row.firmware_id = text;
    } else if (name == "version") {
        // Only inside a device: the header's version is the writer's.
        if (text.size() < kReportValueSize) row.offered_version = text;
    } else if (name == "active_version") {
        bound_value(parse, fill, &row, name, text, kReportValueSize);
        Version running;
        switch (report_running_version(fill.image_type, text, running)) {
            case RunningVersion::Skipped: break;
            case RunningVersion::WrongImageType:
                parse.events.push_back({ReportEvent::Kind::WrongImageType, fill.line, name});
                break;
            case RunningVersion::Stored:
                row.running = running;
                row.fw_known = true;
                break;
        }
    } else if (name == "action") {
        bound_value(parse, fill, &row, name, text, kReportValueSize);
        row.action = text;
        row.action_line = fill.line;
        if (report_action_selects(text)) row.selected = true;
        // The address parts join again into the PCI address text; whether it
        // is one is checked before anything is flashed.
        row.pbus_info = row.busnumber.value_or("") + ":" + row.devicenumber.value_or("") + "." +
                        row.funcnumber.value_or("");
    }
}

// Takes what the node carries into the current row and advances the row
// index at the end of a device.
void process_node(ReportParse& parse, xmlTextReaderPtr reader, ReportFill& fill) {
    const std::string name = node_name(reader);
    const int type = xmlTextReaderNodeType(reader);

    if (name == "device" && type == kElementEnd) {
        ++fill.idx;
        if (fill.device_depth > 0) --fill.device_depth;
    }
    if (type != kElementStart) return;

    fill.line = node_line(reader);
    // An empty <device/> opens no device and ends none.
    const bool opens_device = name == "device" && xmlTextReaderIsEmptyElement(reader) == 0;
    if (name == "device" && fill.idx >= 0 && static_cast<std::size_t>(fill.idx) < parse.rows.size() &&
        parse.rows[static_cast<std::size_t>(fill.idx)].line == 0)
        parse.rows[static_cast<std::size_t>(fill.idx)].line = fill.line;
    while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
        XmlText value(xmlTextReaderValue(reader));
        take_value(parse, fill, name, value.get());
    }
    if (opens_device) ++fill.device_depth;
}

}  // namespace

ReportParse parse_discovery_report(const std::string& path) {
    ReportParse parse;

    // First pass: count the devices; nothing is kept from a report that does
    // not parse to its end.
    int32_t devices = 0;
    PassResult result = read_report_pass(path, parse, [&](xmlTextReaderPtr r) {
        if (node_name(r) == "device" && xmlTextReaderNodeType(r) == kElementStart) {
            ++devices;
            if (static_cast<std::size_t>(devices) == kMaxReportDevices + 1) parse.first_extra_device_line = node_line(r);
        }
    });
    parse.devices = devices;
    if (result != PassResult::Done) {
        parse.status = status_of(result);
        return parse;
    }
    if (static_cast<std::size_t>(devices) > kMaxReportDevices) {
        parse.status = ReportParse::Status::TooManyDevices;
        return parse;
    }

    // Second pass: one row per device.
    parse.rows.assign(static_cast<std::size_t>(devices), ReportDevice{});
    ReportFill fill;
    result = read_report_pass(path, parse, [&](xmlTextReaderPtr r) { process_node(parse, r, fill); });
    if (result != PassResult::Done) parse.status = status_of(result);
    return parse;
}

RunningVersion report_running_version(std::string_view image_type, std::string_view version, Version& running) {
    if (contains(version, "n/a")) return RunningVersion::Skipped;
    running = Version::parse(version);
    return contains(image_type, "ROM") ? RunningVersion::Stored : RunningVersion::WrongImageType;
}

bool report_action_selects(std::string_view action) {
    return contains(action, "upgrade") || contains(action, "rewrite") || contains(action, "downgrade");
}

ReportLookup report_lookup_of(const ReportDevice& device) {
    ReportLookup lookup;
    // The firmware_id is at most kFirmwareIdSize - 1 characters, so the key
    // always fits its 4096 characters.
    lookup.key = device.ids.key() + "-" + device.firmware_id.c_str();
    lookup.sub_ven_id = PciIds::hex(device.ids.subsystem_vendor);
    lookup.sub_dev_id = PciIds::hex(device.ids.subsystem_device);
    return lookup;
}

ReportStep report_step_before_lookup(const ReportDevice& device) {
    return device.over_limit ? ReportStep::OverLimit : ReportStep::Flash;
}

ReportStep report_step_after_lookup(const ReportDevice& device, const XMLFW_INFO* first_match) {
    if (!first_match) return ReportStep::NoCatalogMatch;
    if (!device.selected) return ReportStep::NotSelected;
    if (!PciAddress::parse(device.pbus_info.value_or(""))) return ReportStep::BadAddress;
    if (!first_match->pxmlFwImage || !first_match->pxmlFwImage2) return ReportStep::NoImage;
    return ReportStep::Flash;
}

std::string report_loggable(std::string_view value) {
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
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}
