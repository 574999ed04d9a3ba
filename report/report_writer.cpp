// Discovery report writer (-d): one XML file recording every probed adapter,
// its PCI address, running and available firmware and a recommended action.
//
// The report is built in memory with the libxml2 text writer on a document
// tree, checked, saved to a new file beside the target and renamed into place,
// so an earlier report is never replaced by a truncated or empty one.
#include <fcntl.h>
#include <signal.h>
#include <libxml/chvalid.h>
#include <libxml/encoding.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlstring.h>
#include <libxml/xmlwriter.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/owned_fd.h"
#include "inventory/adapter_plan.h"
#include "policy/bundle_guard.h"
#include "inventory/inventory.h"
#include "inventory/versions.h"
#include "run/console.h"
#include "qelvex_version.h"
#include "report/report.h"

namespace {

// ---- Fixed report texts ---------------------------------------------------------

struct HeaderEntry {
    const char* name;   // at most kReportHeaderNameSize - 1 characters
    const char* value;  // at most kReportHeaderValueSize - 1 characters
};
// Entry 0 is the root; its value is the root's "version" attribute. The
// "version" entry is the version of qelvex, from the project version.
constexpr std::array<HeaderEntry, 5> kHeader = {{
    {"zq_rom_discovery", "2.0.0.0"},
    {"type", "DEDIV_NIC"},
    {"alt_name", g_ProductTitle},
    {"version", kQelvexVersion},
    {"takes_effect", "reboot"},
}};

constexpr const char* kDevices = "devices";
constexpr const char* kDevice = "device";
constexpr const char* kFwItem = "fw_item";
constexpr const char* kValueAttribute = "value";
constexpr const char* kNicType = "DEDIV_ZED";
constexpr const char* kRomImage = "ROM";

// ---- libxml2 handles --------------------------------------------------------------

struct DocFree {
    void operator()(xmlDocPtr d) const { xmlFreeDoc(d); }
};
struct WriterFree {
    void operator()(xmlTextWriterPtr w) const { xmlFreeTextWriter(w); }
};
using XmlDoc = std::unique_ptr<xmlDoc, DocFree>;
using XmlWriterHandle = std::unique_ptr<xmlTextWriter, WriterFree>;

// The text writer plus whether every call so far succeeded. A doc writer
// feeds its output through a parser into the tree, so one failed call leaves
// the tree incomplete.
struct ReportWriter {
    XmlWriterHandle handle;
    bool ok = true;

    void check(int rc) {
        if (rc < 0) ok = false;
    }
    void start(const char* name) { check(xmlTextWriterStartElement(handle.get(), BAD_CAST name)); }
    void end() { check(xmlTextWriterEndElement(handle.get())); }
    void attribute(const char* name, std::string_view value) {
        std::string safe = xml_safe_value(value);
        check(xmlTextWriterWriteAttribute(handle.get(), BAD_CAST name, BAD_CAST safe.c_str()));
    }
    // An empty element with the one attribute "value".
    void leaf(const char* name, std::string_view value) {
        start(name);
        attribute(kValueAttribute, value);
        end();
    }
};

std::string text_or_empty(const OptText& t) { return t ? *t : std::string(); }

// ---- Writer steps ---------------------------------------------------------------

// Creates the writer and its document and writes everything up to and
// including the start of "devices". False when no writer could be created.
bool write_XML_start_elements(RunState& st, ReportWriter& writer, XmlDoc& doc) {
    xmlDocPtr raw_doc = nullptr;
    xmlTextWriterPtr raw_writer = xmlNewTextWriterDoc(&raw_doc, 0);
    doc.reset(raw_doc);
    writer.handle.reset(raw_writer);
    if (!raw_writer) {
        log_zavorara_event(st.log, TAG_ERROR, "write_XML_start_elements: Error creating teh xml writer\n");
        return false;
    }
    writer.check(xmlTextWriterSetIndent(raw_writer, 1));
    writer.check(xmlTextWriterSetIndentString(raw_writer, BAD_CAST "    "));
    writer.check(xmlTextWriterStartDocument(raw_writer, nullptr, "UTF-8", nullptr));

    for (std::size_t i = 0; i < kHeader.size(); ++i) {
        writer.start(kHeader[i].name);
        if (i == 0) {
            writer.attribute("version", kHeader[i].value);  // the root stays open
        } else {
            writer.attribute(kValueAttribute, kHeader[i].value);
            writer.end();
        }
    }
    writer.start(kDevices);
    return true;
}

// The firmware items of one adapter inside its open "device".
void write_XML_FW_item(RunState& st, ReportWriter& writer, int32_t IdxNic) {
    const nic_info& nic = st.g_ninfo[static_cast<std::size_t>(IdxNic)];

    std::vector<std::string> image_types;
    if (nic.flags & NIC_FW_KNOWN) image_types.emplace_back(kRomImage);
    if (image_types.size() > kReportImageTypes) image_types.resize(kReportImageTypes);

    for (const std::string& type : image_types) {
        writer.start(kFwItem);
        writer.leaf("type", type);
        writer.leaf("firmware_id", text_or_empty(nic.dev_type));
        writer.leaf("version", build_XML_FW_item_version(st, type, static_cast<uint32_t>(IdxNic)));
        writer.leaf("active_version", build_XML_FW_item_active_version(st, type, IdxNic));
        writer.leaf("action", recommend_XML_FW_action(st, type, IdxNic));
        writer.leaf("duration", type.find(kRomImage) != std::string::npos ? "210" : "0");
        writer.leaf("message", "");
        writer.leaf("shared", "no");
        writer.end();
    }
}

// One complete "device" element.
void write_XML_device_elements(RunState& st, ReportWriter& writer, int32_t IdxNic) {
    const nic_info& nic = st.g_ninfo[static_cast<std::size_t>(IdxNic)];
    // A probed adapter's address; none for one that was not probed.
    ReportAddressParts parts = report_address_parts(nic.pbus_info ? nic.pci_address : std::nullopt);

    writer.start(kDevice);
    writer.leaf("device_id", text_or_empty(nic.pinterfacename));
    writer.leaf("venid", PciIds::hex(nic.ids.vendor));
    writer.leaf("devid", PciIds::hex(nic.ids.device));
    writer.leaf("subvenid", PciIds::hex(nic.ids.subsystem_vendor));
    writer.leaf("subdevid", PciIds::hex(nic.ids.subsystem_device));
    writer.leaf("macaddress", text_or_empty(nic.pcurrent_mac));
    writer.leaf("product_id", nic.fw.empty() ? std::string() : text_or_empty(nic.fw[0].pxmlName));
    writer.leaf("busnumber", parts.busnumber);
    writer.leaf("devicenumber", parts.devicenumber);
    writer.leaf("funcnumber", parts.funcnumber);
    writer.leaf("slotnumber", text_or_empty(nic.pPort));
    writer.leaf("nictype", kNicType);
    write_XML_FW_item(st, writer, IdxNic);
    writer.end();
}

// True when the tree holds the root with its "devices" and exactly `devices`
// "device" elements in it: what a complete run of the writer leaves.
bool report_tree_complete(xmlDocPtr doc, std::size_t devices) {
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root || !xmlStrEqual(root->name, BAD_CAST kHeader[0].name)) return false;
    for (xmlNodePtr n = xmlFirstElementChild(root); n; n = xmlNextElementSibling(n)) {
        if (!xmlStrEqual(n->name, BAD_CAST kDevices)) continue;
        return xmlChildElementCount(n) == devices;
    }
    return false;
}

// Where the saved document goes: an open descriptor and the first error met.
// libxml2's own descriptor output takes a short write (a file-size limit, a
// nearly full disk) for success; this one writes every byte or fails.
struct FdSink {
    int fd;
    int err = 0;
};

extern "C" int sink_write(void* context, const char* buffer, int len) {
    auto* sink = static_cast<FdSink*>(context);
    if (sink->err != 0) return -1;
    int done = 0;
    while (done < len) {
        const ssize_t n = ::write(sink->fd, buffer + done, static_cast<std::size_t>(len - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            sink->err = n < 0 ? errno : EIO;
            return -1;
        }
        done += static_cast<int>(n);
    }
    return len;
}

// The descriptor belongs to the caller, who closes it and checks the close.
extern "C" int sink_close(void*) { return 0; }

// Writes the document in UTF-8 to an open file, as xmlSaveFileEnc would
// write it to a path. The descriptor stays open. Going through the
// descriptor rather than a path keeps libxml2 from reading the path as a URI
// (a "%41" in a file name would otherwise name another file). 0 when every
// byte was written, otherwise the system error number (EIO when libxml2
// failed without one).
int save_to_fd(xmlDocPtr doc, int fd) {
    xmlCharEncodingHandlerPtr encoder = xmlFindCharEncodingHandler("UTF-8");
    if (!encoder) return EIO;
    FdSink sink{fd};
    xmlOutputBufferPtr out = xmlOutputBufferCreateIO(sink_write, sink_close, &sink, encoder);
    if (!out) return ENOMEM;
    const int rc = xmlSaveFileTo(out, doc, "UTF-8");  // closes `out`
    if (sink.err != 0) return sink.err;
    return rc < 0 ? EIO : 0;
}

// Links followed before giving up on a report path, as the kernel does.
constexpr int kMaxLinkHops = 40;

// The directory part of a path ("." for a bare name).
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The kernel's protected-symlinks rule, kept whatever the host's setting: a
// link in a sticky world-writable directory (/tmp, a shared drop folder) is
// followed only when it belongs to the user running qelvex or to the
// directory's owner, so another user cannot aim a report at a file of their
// choosing.
bool may_follow_link(const std::string& link, const struct stat& link_stat) {
    struct stat dir {};
    if (::stat(directory_of(link).c_str(), &dir) != 0) return false;
    const bool sticky_shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
    return !sticky_shared || link_stat.st_uid == dir.st_uid || link_stat.st_uid == ::geteuid();
}

// Walks the directories of `dir` one by one as the kernel would, and checks
// every link met on the way by the rule above. 0 when the walk may go
// through (or stops at a missing directory, which the save then reports);
// EACCES for a link the rule does not follow.
int check_directory_links(const std::string& dir) {
    std::string path = dir;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        std::string done = path.front() == '/' ? "/" : "";
        std::size_t pos = 0;
        bool followed = false;
        while (pos < path.size() && !followed) {
            std::size_t slash = path.find('/', pos);
            if (slash == std::string::npos) slash = path.size();
            const std::string part = path.substr(pos, slash - pos);
            pos = slash + 1;
            if (part.empty() || part == ".") continue;
            const std::string next = done.empty() || done.back() == '/' ? done + part : done + "/" + part;
            struct stat sb {};
            if (::lstat(next.c_str(), &sb) != 0) return 0;
            if (S_ISLNK(sb.st_mode)) {
                if (!may_follow_link(next, sb)) return EACCES;
                std::vector<char> buf(static_cast<std::size_t>(sb.st_size > 0 ? sb.st_size : kPathSize) + 1);
                const ssize_t n = ::readlink(next.c_str(), buf.data(), buf.size());
                if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return 0;
                std::string target(buf.data(), static_cast<std::size_t>(n));
                if (target.front() != '/') target = (done.empty() ? "." : done) + "/" + target;
                path = pos < path.size() ? target + "/" + path.substr(pos) : target;
                followed = true;
            }
            done = next;
        }
        if (!followed) return 0;
    }
    return ELOOP;
}

// The file a report path names: a symbolic link is followed to the file it
// points at (which need not exist yet), so that the rename replaces that file
// and the link stays. Links on the way to each directory are checked too.
// 0 on success, otherwise the system error number (EACCES for a link the
// rule above does not follow).
int resolve_report_path(const std::string& path, std::string& out) {
    std::string current = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat sb {};
        if (int err = check_directory_links(directory_of(current)); err != 0) return err;
        if (::lstat(current.c_str(), &sb) != 0 || !S_ISLNK(sb.st_mode)) {
            out = current;
            return 0;
        }
        if (!may_follow_link(current, sb)) return EACCES;
        std::vector<char> buf(static_cast<std::size_t>(sb.st_size > 0 ? sb.st_size : kPathSize) + 1);
        ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) >= buf.size()) return ENAMETOOLONG;  // changed under us
        std::string link(buf.data(), static_cast<std::size_t>(n));
        if (link.empty()) return ENOENT;
        if (link[0] != '/') {
            std::size_t slash = current.rfind('/');
            if (slash != std::string::npos) link = current.substr(0, slash + 1) + link;
        }
        current = link;
    }
    return ELOOP;
}

// While it lives, a write beyond the file-size limit (ulimit -f) fails with
// EFBIG instead of ending qelvex by SIGXFSZ, so the save can clean up.
class FileSizeSignalIgnored {
public:
    FileSizeSignalIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        saved_ok_ = ::sigaction(SIGXFSZ, &ignore, &saved_) == 0;
    }
    ~FileSizeSignalIgnored() {
        if (saved_ok_) ::sigaction(SIGXFSZ, &saved_, nullptr);
    }
    FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
    FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

private:
    struct sigaction saved_ {};
    bool saved_ok_ = false;
};

// Permission bits a report never carries, whatever the file it replaces
// had: set-user-id, set-group-id, sticky and write for others.
constexpr mode_t kReportModeDropped = S_ISUID | S_ISGID | S_ISVTX | S_IWOTH;

// Saves the document to a new file beside `path` (beside the file a link
// names, when it may be followed) and renames it into place, then syncs the
// directory (common/atomic_file.h). The new file gets the permissions of the report it replaces, or
// those of a newly created file, less set-id, sticky and world-write bits. A
// path that names a pipe or a device is written into directly. A file-size
// limit gives EFBIG, not SIGXFSZ. 0 on success; otherwise the system error
// number, and no new file is left behind.
int save_report(xmlDocPtr doc, const std::string& path) {
    const FileSizeSignalIgnored no_sigxfsz;
    std::string target;
    if (int err = resolve_report_path(path, target); err != 0) return err;

    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode)) {
        // A pipe or a device is written into as it stands: there is no file
        // to replace, and a regular file put in its place would hide it.
        OwnedFd out(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC));
        if (!out) return errno;
        if (int err = save_to_fd(doc, out.get()); err != 0) return err;
        return out.close();
    }

    ReplaceOptions options;
    options.mode_dropped = kReportModeDropped;
    const auto failure = replace_file(target, options, [doc](int fd) { return save_to_fd(doc, fd); });
    return failure ? failure->error : 0;
}

// Writes the whole report for the current adapter table. 0 when it was
// saved, 2 otherwise (an error event tells why).
int32_t xml_discovery_report(RunState& st) {
    // The document outlives the writer: the writer is freed first.
    XmlDoc doc;
    ReportWriter writer;
    if (!write_XML_start_elements(st, writer, doc)) {
        st.failure = "the report could not be started";
        return 2;
    }

    std::size_t written = 0;
    for (int32_t i = 0; i < st.g_nNics && static_cast<std::size_t>(i) < st.g_ninfo.size(); ++i) {
        if (!(st.g_ninfo[static_cast<std::size_t>(i)].flags & NIC_FW_KNOWN)) continue;
        write_XML_device_elements(st, writer, i);
        ++written;
    }

    if (xmlTextWriterEndDocument(writer.handle.get()) < 0) {
        log_zavorara_event(st.log, TAG_ERROR, "Error at XmlTextWriterEndDocument\n");
        st.failure = "the report could not be finished";
        return 2;
    }
    // Freeing the writer finishes the parse that builds the tree.
    writer.handle.reset();
    if (!writer.ok || !doc || !report_tree_complete(doc.get(), written)) {
        log_zavorara_event(st.log, TAG_ERROR, "xml_discovery_report: Error building the report\n");
        st.failure = "the report could not be built";
        return 2;
    }
    if (int err = save_report(doc.get(), st.options.report_path); err != 0) {
        log_event(st.log, TAG_ERROR, "xml_discovery_report: Failed to save %s: %s\n",
                  st.options.report_path.c_str(), std::strerror(err));
        st.failure = "the report could not be saved: " + std::string(std::strerror(err));
        return 2;
    }
    return 0;
}

}  // namespace

// ---- Value builders -------------------------------------------------------------

// Length of the UTF-8 sequence a lead byte starts, 0 for a byte that starts
// none.
static int utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xe0) == 0xc0) return 2;
    if ((lead & 0xf0) == 0xe0) return 3;
    if ((lead & 0xf8) == 0xf0) return 4;
    return 0;
}

std::string xml_safe_value(std::string_view value) {
    // Smallest code point of a sequence of each length: anything below is
    // an overlong form.
    static constexpr int kMinCodePoint[] = {0, 0, 0x80, 0x800, 0x10000};
    std::string out;
    out.reserve(value.size());
    std::size_t i = 0;
    while (i < value.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(value.data() + i);
        const int expected = utf8_sequence_length(*p);
        int len = static_cast<int>(std::min<std::size_t>(value.size() - i, 4));
        const int ch = expected == 0 ? -1 : xmlGetUTF8Char(p, &len);
        if (ch < 0 || len != expected || ch < kMinCodePoint[expected] || !xmlIsCharQ(ch)) {
            out.push_back('?');
            ++i;
            continue;
        }
        out.append(value.substr(i, static_cast<std::size_t>(len)));
        i += static_cast<std::size_t>(len);
    }
    return out;
}

ReportAddressParts report_address_parts(const std::optional<PciAddress>& address) {
    if (!address) return {};
    return {address->domain_bus_text(), address->device_text(), address->function_text()};
}

std::string build_XML_FW_item_version(const RunState& st, std::string_view /*pFwtype*/, uint32_t uIdx) {
    // The version the upgrade would flash.
    return upgrade_plan(st.g_ninfo[uIdx]).chosen_version.value_or("");
}

std::string build_XML_FW_item_active_version(const RunState& st, std::string_view /*pFwtype*/, int32_t IdxNic) {
    const nic_info& nic = st.g_ninfo[static_cast<std::size_t>(IdxNic)];
    return nic.cur_rom.row();
}

std::string recommend_XML_FW_action(RunState& st, std::string_view pFwtype, int32_t IdxNic) {
    nic_info& nic = st.g_ninfo[static_cast<std::size_t>(IdxNic)];
    if (pFwtype.find(kRomImage) == std::string_view::npos || !(nic.flags & NIC_FW_KNOWN)) return {};

    // Newer is decided by major, then minor, then release.
    for (const FwEntry& e : nic.fw) {
        if (is_newer_version(e, nic)) {
            nic.flags |= NIC_SELECTED;
            return "upgrade";
        }
    }
    for (const FwEntry& e : nic.fw) {
        if (e.rom == nic.cur_rom) {
            nic.flags |= NIC_SELECTED;
            return "rewrite";
        }
    }
    return nic.fw.empty() ? "Nothing" : "downgrade";
}

// ---- Mode entry point -------------------------------------------------------------

int32_t discover_HW(RunState& st) {
    open_event_log(st.log, kLogSiteDiscovery);
    // Nothing of the bundle is touched before its signature is checked.
    verify_bundle(st);
    if (const int32_t inventory = build_NIC_list(st); inventory != 0) {
        // A bus without any fabric-class device is told from one whose
        // fabric adapters are all of other makers.
        st.failure = inventory != 1       ? "no Dediv adapter could be probed"
                     : st.g_nNics == 0 ? "no fabric adapter found"
                                       : "no Dediv adapter found";
        log_event(st.log, TAG_ERROR, "Discovery report not written: %s\n", st.failure.c_str());
        return 2;
    }
    return xml_discovery_report(st);
}
