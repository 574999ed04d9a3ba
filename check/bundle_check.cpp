// The bundle check. Everything it says comes from qelvex's own catalog
// reader: the elements as the reader walks them (scan_catalog), the adapter
// identities the catalog offers (CatalogCache::adapter_keys) and, for each of
// them, the reading qelvex does for such an adapter with the reader's record
// of which element gave which value (read_catalog_entries_traced). The
// version rules are qelvex's too (common/version.h).
#include "bundle_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "catalog/catalog_trace.h"
#include "catalog/image_file.h"
#include "common/version.h"

namespace {

// Subsystem ids of the adapter a reading stands for: the catalog never reads
// them, so any value gives the same entries.
constexpr const char* kAnySubsystem = "0000";

// Requires exactly four characters, each 0-9, a-f or A-F: "1a2B" passes, while "0x12" and "12345"
// fail.
bool four_hex_digits(const std::string& s) {
    return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The version an entry reads as: an entry without "rom" reads as 0.0.0.
Version version_of(const XMLFW_INFO& e) { return Version::parse(e.pxmlRom.value_or("")); }

// True for a "rom" that is three numeric fields of at most three digits.
bool plain_version(const std::string& rom) {
    // Dots separate fields, and each field needs one to three digits. "1.20.300" passes; "1.2" has
    // too few fields, "1..2" has an empty field, "1.2.3456" has a four-digit field and "1.2.3."
    // has a trailing dot, so all four fail.
    int fields = 0;
    std::size_t digits = 0;
    for (char c : rom) {
        if (c == '.') {
            if (digits == 0) return false;
            ++fields;
            digits = 0;
        } else if (c >= '0' && c <= '9' && digits < 3) {
            ++digits;
        } else {
            return false;
        }
    }
    // Two dots and a non-empty last field are needed, which makes exactly three fields.
    return fields == 2 && digits > 0;
}

// Runs the whole catalog check once. run fills scan_ first; check_key then gathers strays_ across
// every adapter reading, and report_stray_attributes reports them only after all keys are done, so
// one element seen by several adapters yields one finding.
class BundleCheck {
public:
    BundleCheck(const std::string& dir, CheckResult& result)
        : dir_(dir), catalog_(join_path(dir, kCatalogFileName)), image_dir_(join_path(dir, "")), result_(result) {}

    void run() {
        // The readability check reports catalog-missing itself, so a failure here ends the check
        // with that single finding.
        if (!check_catalog_readable(dir_, result_)) return;
        if (!scan_catalog(catalog_, scan_)) return;  // gone since the check above
        const CatalogScan& scan = scan_;
        // The models are recorded even for a malformed catalog; they then cover the elements
        // before the error.
        result_.catalog_models = catalog_models(scan);
        if (!scan.well_formed) {
            add(scan.error_line, Severity::Error, "xml-malformed",
                "not well-formed XML" + (scan.error_message.empty() ? std::string() : " (" + scan.error_message + ")") +
                    ": qelvex stops reading the catalog at this error without a word; only the elements it met "
                    "before stay in use" +
                    (scan.elements.empty() ? std::string(" (none)")
                                           : " (the last at line " + std::to_string(scan.elements.back().line) + ")"));
        }
        check_element_order(scan);

        // Every adapter identity with its reading, in one walk; an adapter
        // whose reading depends on attributes only it reads is read alone.
        std::vector<CatalogKeyReading> readings;
        // A reading that does not finish stops the check before any per-key finding, and also
        // before the stray report.
        if (read_catalog_entries_all(catalog_, kAnySubsystem, kAnySubsystem, kMaxCatalogEntries, readings) !=
            CatalogReadAll::Done)
            return;
        // Only readings marked adapter_dependent are read again on their own. Any failure abandons
        // the rest of the check, including keys already read.
        for (CatalogKeyReading& r : readings) {
            if (r.adapter_dependent &&
                !read_catalog_entries_traced(catalog_, r.key, kAnySubsystem, kAnySubsystem, r.entries,
                                             kMaxCatalogEntries, r.trace))
                return;
        }
        // Stray attributes are reported after every key has been checked, because each key adds to
        // strays_.
        for (const CatalogKeyReading& r : readings) check_key(r);
        report_stray_attributes();
    }

private:
    // The adapter key of every "nic" element, its first value of each
    // attribute taken, whatever the order of the attributes.
    static std::vector<std::string> catalog_models(const CatalogScan& scan) {
        std::set<std::string> models;
        for (const CatalogElement& e : scan.elements) {
            if (e.name != "nic") continue;
            // Takes the first attribute with that name, trims spaces on both sides and folds the
            // case. An absent attribute gives an empty part, so the key still has all five parts,
            // e.g. "8086-15B7--" followed by the rest.
            auto value = [&e](const char* name, bool upper) {
                std::string v;
                for (const CatalogAttribute& a : e.attributes)
                    if (a.name == name) {
                        v = a.value.value_or("");
                        break;
                    }
                const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
                while (!v.empty() && blank(static_cast<unsigned char>(v.back()))) v.pop_back();
                v.erase(v.begin(), std::find_if_not(v.begin(), v.end(), blank));
                for (char& c : v)
                    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                                : std::tolower(static_cast<unsigned char>(c)));
                return v;
            };
            // With venid " 8086", devid "15b7", subvenid "8086", subdevid "0001" and DEVICE_TYPE
            // "NIC", this gives "8086-15B7-8086-0001-nic".
            models.insert(value("venid", true) + "-" + value("devid", true) + "-" + value("subvenid", true) + "-" +
                          value("subdevid", true) + "-" + value("DEVICE_TYPE", false));
        }
        // The set has already sorted the keys and merged duplicates.
        return {models.begin(), models.end()};
    }

    void add(long line, Severity s, const char* code, std::string message) {
        // Every finding of this class is filed against the catalog path.
        result_.add(catalog_, line, s, code, std::move(message));
    }

    // Attributes that feed the carry-over record, placed after "subdevid".
    void check_element_order(const CatalogScan& scan) {
        for (const CatalogElement& e : scan.elements) {
            // The flag is reset for each element, so a subdevid in one element never affects
            // another. Each carry attribute after the first subdevid gets its own warning at the
            // element's line.
            bool after_subdevid = false;
            for (const CatalogAttribute& a : e.attributes) {
                if (a.name == g_XMLSubDevId) {
                    after_subdevid = true;
                } else if (after_subdevid && catalog_carry_attribute(a.name)) {
                    add(e.line, Severity::Warning, "attr-order",
                        "\"" + a.name + "\" after \"subdevid\": qelvex judges this element with the " + a.name +
                            " left by an earlier element, and the value reaches the following elements only for an "
                            "adapter this element matches, so the lookup depends on the adapter");
                }
            }
        }
    }

    std::string key_text(const CatalogCache::KeyParts& k) const {
        // Subsystem ids are left out because every reading uses kAnySubsystem, so they would name
        // nothing.
        return k.venid + "-" + k.devid + "-" + k.device_type;
    }

    void check_key(const CatalogKeyReading& reading) {
        const CatalogCache::KeyParts& k = reading.parts;
        const std::vector<XMLFW_INFO>& entries = reading.entries;
        const CatalogTrace& trace = reading.trace;
        // An empty reading gives no findings, and its trace is not added to strays_ either.
        if (entries.empty()) return;
        const std::string name = shown(key_text(k));

        // Where the rom and image attributes the reading took went.
        for (const CatalogTrace::Field& f : trace.fields) {
            if (f.entry == CatalogTrace::kBeyondCapacity) continue;
            // Indexed by element and attribute, so readings of several adapters meet in one Stray.
            // line holds the line from the latest reading.
            Stray& s = strays_[{f.element, catalog_field_name(f.field)}];
            s.line = f.line;
            if (f.entry == CatalogTrace::kNoEntry) {
                s.dropped = true;
            } else if (trace.entries[static_cast<std::size_t>(f.entry)].element != f.element) {
                if (s.landed_line == 0) {
                    s.landed_line = trace.entries[static_cast<std::size_t>(f.entry)].line;
                    s.landed_key = name;
                }
                ++s.landed_count;
            } else {
                s.own = true;
            }
        }

        // The trace was already added to strays_ above. Only the never-matches warning, one per
        // traced entry, is given for such a key.
        if (!four_hex_digits(k.venid) || !four_hex_digits(k.devid)) {
            for (const auto& e : trace.entries)
                add(e.line, Severity::Warning, "never-matches",
                    "venid \"" + shown(k.venid) + "\" and devid \"" + shown(k.devid) +
                        "\" must be four hexadecimal digits each: no adapter key can match this entry, qelvex never "
                        "offers it");
            return;
        }

        // This comparison keeps the subtraction below from wrapping. With a cap of N and N+3
        // matching elements, the message names this entry and 2 after it.
        if (trace.matching_elements > kMaxCatalogEntries) {
            add(trace.first_beyond_capacity_line, Severity::Warning, "entry-cap",
                name + " has " + std::to_string(trace.matching_elements) + " entries; qelvex keeps the first " +
                    std::to_string(kMaxCatalogEntries) + ": this one and the " +
                    std::to_string(trace.matching_elements - kMaxCatalogEntries - 1) + " after it are never offered");
        }
        if (entries.size() > kMaxVersions) {
            // Index kMaxVersions is the first entry past the list. This relies on trace.entries
            // lining up with entries index by index.
            add(trace.entries[kMaxVersions].line, Severity::Warning, "version-cap",
                name + " has " + std::to_string(entries.size()) + " entries; the version list holds the first " +
                    std::to_string(kMaxVersions) + ": from this one on, versions are never listed nor chosen by the "
                                                  "upgrade");
        }

        std::vector<Version> versions;
        // versions[i] belongs to entries[i] and trace.entries[i], and check_versions relies on
        // that alignment.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            versions.push_back(version_of(entries[i]));
            check_entry(entries[i], trace.entries[i], versions.back());
        }
        check_versions(name, entries, trace, versions);
    }

    long field_line(const CatalogTrace::Entry& e, CatalogField f) const {
        long l = e.field_lines[static_cast<std::size_t>(f)];
        // A field line of 0 means no line was recorded for the attribute, so the entry's own
        // element line is used.
        return l ? l : e.line;
    }

    void check_entry(const XMLFW_INFO& entry, const CatalogTrace::Entry& where, const Version& version) {
        if (!entry.pxmlRom) {
            add(where.line, Severity::Warning, "missing-rom",
                "entry without \"rom\": qelvex reads it as version 0.0.0");
        } else if (!plain_version(*entry.pxmlRom)) {
            add(field_line(where, CatalogField::Rom), Severity::Warning, "version-unparsed",
                "rom \"" + shown(*entry.pxmlRom) + "\" is not three numeric fields of up to three digits: qelvex reads "
                "it as " + version.row());
        }
        // Both image attributes are checked in turn. A missing one is an error and skips the file
        // check for that attribute only.
        const std::array<std::pair<CatalogField, const OptText*>, 2> images = {
            std::pair{CatalogField::FwFile1, &entry.pxmlFwImage}, std::pair{CatalogField::FwFile2, &entry.pxmlFwImage2}};
        for (const auto& [field, name] : images) {
            const char* attr = catalog_field_name(field);
            if (!*name) {
                add(where.line, Severity::Error, "missing-image",
                    std::string("entry without \"") + attr + "\": qelvex refuses to flash it");
                continue;
            }
            const long line = field_line(where, field);
            // Only the first image is tested for "n/a", as a substring anywhere in the name. A
            // second image named "n/a" goes on to the file check.
            if (field == CatalogField::FwFile1 && (*name)->find("n/a") != std::string::npos) {
                add(line, Severity::Warning, "image-na",
                    std::string(attr) + " \"" + shown(**name) +
                        "\" marks an entry without a first image: qelvex logs a warning for it and a flash of this "
                        "entry fails");
                continue;
            }
            auto problem = check_image_file(image_dir_, **name);
            if (!problem) continue;
            const std::string what = std::string(attr) + " \"" + shown(**name) + "\" ";
            // Two kinds of message are given: a path outside the bundle, and any other fault,
            // which also shows the full path tried.
            if (problem->fault == ImageFault::outside) {
                add(line, Severity::Error, "image-outside",
                    what + problem->reason + ": qelvex never hands it to the EPROM tool and refuses to flash this entry");
            } else {
                add(line, Severity::Error, "image-file-missing",
                    what + "(" + shown(image_dir_ + **name) + ") " + problem->reason +
                        ": qelvex refuses to flash this entry before the first write; that adapter fails, the others "
                        "go on");
            }
        }
    }

    // check_key returns early on an empty reading, so entries is non-empty here and index 0 is
    // always valid.
    void check_versions(const std::string& name, const std::vector<XMLFW_INFO>& entries, const CatalogTrace& trace,
                        const std::vector<Version>& versions) {
        auto line_of = [&](std::size_t i) { return trace.entries[i].line; };

        // The version list of the upgrade: the first kMaxVersions entries,
        // sorted by the sort key; its last row is the version flashed, from
        // the first entry that has it.
        const std::size_t listed = std::min(entries.size(), kMaxVersions);
        // Falls back to the first entry when entry_to_flash gives no index.
        const std::size_t chosen = entry_to_flash(versions).value_or(0);
        std::size_t newest_listed = 0;
        // The strict < keeps the earliest index among equal versions.
        for (std::size_t i = 1; i < listed; ++i)
            if (versions[newest_listed] < versions[i]) newest_listed = i;

        // Rows are compared rather than indices, so the same version chosen from a different entry
        // is not a fault.
        if (versions[newest_listed].row() != versions[chosen].row()) {
            const bool level = versions[chosen].sort_key() == versions[newest_listed].sort_key();
            add(line_of(chosen), Severity::Warning, "sort-order",
                "for " + name + " the sort key " + (level ? "gives " : "ranks ") + versions[chosen].row() +
                    (level ? " the same rank as " : " above ") + versions[newest_listed].row() + " (line " +
                    std::to_string(line_of(newest_listed)) + "): the upgrade lists " + versions[chosen].row() + " as the highest and flashes it (this entry), "
                    "not the newest " + versions[newest_listed].row());
        } else {
            // The choice is right, but the listing may still be out of order.
            bool told = false;
            // Looks for the first pair where a is newer than b but its sort key is not greater.
            // With the padded "%d%d%d" key described in catalog/versions.h, 1.10.0 keys as
            // 1100000000 and 1.2.0 as 1200000000, so 1.2.0 is listed above it. At most one warning
            // is given, at the later of the two lines.
            for (std::size_t i = 0; i < listed && !told; ++i) {
                for (std::size_t j = 0; j < listed && !told; ++j) {
                    const Version& a = versions[i];
                    const Version& b = versions[j];
                    if (!(b < a)) continue;  // a newer than b
                    if (a.sort_key() > b.sort_key()) continue;
                    told = true;
                    add(line_of(std::max(i, j)), Severity::Warning, "sort-order",
                        "for " + name + " the sort key puts " + b.row() + " (line " + std::to_string(line_of(j)) +
                            ") " + (a.sort_key() == b.sort_key() ? "level with " : "above ") + a.row() + " (line " +
                            std::to_string(line_of(i)) + "): qelvex lists them in that order; it still chooses " +
                            versions[chosen].row());
                }
            }
        }

        // The deferred update flashes the first entry.
        std::size_t newest = 0;
        // Unlike the list above, this scans every entry, including those past kMaxVersions.
        for (std::size_t i = 1; i < entries.size(); ++i)
            if (versions[newest] < versions[i]) newest = i;
        if (versions[0].row() != versions[newest].row()) {
            add(line_of(0), Severity::Warning, "first-not-newest",
                "the deferred update (qelvex -u) flashes this first entry of " + name + ", version " +
                    versions[0].row() + ", whatever the report says; the newest is " + versions[newest].row() +
                    " (line " + std::to_string(line_of(newest)) + ")");
        }

        // Maps each version row to its first entry. Each later entry with the same row warns and
        // points back to that first line.
        std::map<std::string, std::size_t> first_of;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto [it, added] = first_of.emplace(versions[i].row(), i);
            if (added) continue;
            add(line_of(i), Severity::Warning, "duplicate-entry",
                name + " has version " + versions[i].row() + " already at line " +
                    std::to_string(line_of(it->second)) + ": qelvex only ever flashes the first of them");
        }
    }

    // Rom and image attributes outside their own entry: stored into another
    // entry, or dropped.
    struct Stray {
        // The line where the attribute appeared, as given by the latest reading that traced it.
        long line = 0;
        // dropped: some reading found no entry to store the attribute in.
        bool dropped = false;
        // own: some reading stored it in its own element's entry.
        bool own = false;
        // landed_line and landed_key come from the first reading that stored the attribute into
        // another element's entry, and landed_count counts all such readings.
        long landed_line = 0;
        std::string landed_key;
        std::size_t landed_count = 0;
    };

    void report_stray_attributes() {
        // Each element and attribute gets at most one finding. A landing elsewhere is reported
        // before a drop, and an attribute ever stored in its own entry is not reported as dropped.
        for (const auto& [where, s] : strays_) {
            const auto& [element, attr] = where;
            const long line = s.line;
            if (s.landed_line) {
                add(line, Severity::Warning, "attr-order",
                    std::string("\"") + attr + "\" is not read into an entry of its own element: qelvex stores it "
                    "into the entry appended last, line " + std::to_string(s.landed_line) + " for " + s.landed_key +
                        (s.landed_count > 1 ? " (and " + std::to_string(s.landed_count - 1) + " more adapters)" : "") +
                        ", replacing what that entry held");
            } else if (s.dropped && !s.own && !element_has_later_subdevid(element, attr)) {
                add(line, Severity::Warning, "attr-before-entry",
                    std::string("\"") + attr + "\" before any entry: qelvex drops it");
            } else if (s.dropped && !s.own) {
                add(line, Severity::Warning, "attr-order",
                    std::string("\"") + attr + "\" before \"subdevid\": qelvex reads it before this element's entry "
                    "exists and drops it");
            }
        }
    }

    bool element_has_later_subdevid(std::size_t element, const std::string& attr) const {
        // Indices outside the scan count as having no later subdevid.
        if (element >= scan_.elements.size()) return false;
        bool seen_attr = false;
        for (const CatalogAttribute& a : scan_.elements[element].attributes) {
            if (a.name == attr) seen_attr = true;
            // Only a subdevid at or after the first occurrence of the attribute counts.
            if (seen_attr && a.name == g_XMLSubDevId) return true;
        }
        return false;
    }

    std::string dir_;
    std::string catalog_;
    std::string image_dir_;
    CheckResult& result_;
    std::map<std::pair<std::size_t, std::string>, Stray> strays_;  // by element and attribute
    // Filled by run and later read by element_has_later_subdevid, so it must stay alive for the
    // whole check.
    CatalogScan scan_;
};

}  // namespace

bool check_catalog_readable(const std::string& dir, CheckResult& result) {
    const std::string catalog = join_path(dir, kCatalogFileName);
    // Whether the reader can open the catalog decides, as in qelvex; a
    // reading that matches nothing costs one walk of the file.
    std::vector<XMLFW_INFO> none;
    // A zero capacity makes the reader store no entries. Success only shows that the reader can
    // open and walk the file.
    if (read_catalog_entries(catalog, "", "", "", none, 0)) return true;
    std::string why = "cannot be opened";
    // The open is made only to get an errno for the message. O_NONBLOCK keeps it from waiting on a
    // FIFO. When the open succeeds, the message is just "cannot be opened".
    const int fd = open(catalog.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) why += std::string(" (") + std::strerror(errno) + ")";
    else close(fd);
    result.add(catalog, 0, Severity::Error, "catalog-missing",
               why + ": qelvex logs \"Unable to open\" and ends with status 1 before it flashes anything");
    return false;
}

void check_bundle(const std::string& dir, CheckResult& result) {
    // The check writes into result as it runs; ordering and removing repeats are left to
    // CheckResult::settle.
    BundleCheck check(dir, result);
    check.run();
}
