// Firmware catalog reader on libxml2's streaming reader. Only attributes
// count: element names, nesting and text play no part. The attributes that
// name an entry ("name", "venid", "devid", "subvenid", "DEVICE_TYPE") feed a
// carry-over record that lasts from element to element; "subdevid" judges
// the element against the adapter key and appends an entry when it matches;
// "rom" and the image attributes go to the entry appended last.
#include "catalog/catalog_reader.h"
#include "catalog/catalog_trace.h"

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlversion.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "catalog/quiet_xml_errors.h"

namespace {

constexpr int kRequiredLibxmlVersion = 20904;

// What an attribute is to the reader: one that feeds the carry-over record,
// "subdevid", a rom or image attribute (with its field), or any other.
enum class Attr { Name, VenId, DevId, SubVenId, SubDevId, DeviceType, File, Other };
struct AttrKind {
    Attr attr = Attr::Other;
    CatalogField field = CatalogField::Rom;  // Attr::File only
};

AttrKind attr_of(const xmlChar* name) {
    if (!name) return {};
    static const struct {
        const char* text;
        Attr attr;
    } kNames[] = {
        {g_XMLNicName, Attr::Name},      {g_XMLVenId, Attr::VenId},       {g_XMLDevId, Attr::DevId},
        {g_XMLSubVenId, Attr::SubVenId}, {g_XMLSubDevId, Attr::SubDevId}, {g_XMLPSID, Attr::DeviceType},
    };
    for (const auto& n : kNames) {
        if (xmlStrcmp(name, reinterpret_cast<const xmlChar*>(n.text)) == 0) return {n.attr};
    }
    for (CatalogField f : kAllCatalogFields) {
        if (xmlStrcmp(name, reinterpret_cast<const xmlChar*>(catalog_field_name(f))) == 0) return {Attr::File, f};
    }
    return {};
}

// Takes an attribute that feeds the carry-over record ("subvenid" included);
// false for any other.
bool take_carry(CatalogCarryOver& carry, Attr a, OptText& value) {
    switch (a) {
        case Attr::Name: carry.name = std::move(value); return true;
        case Attr::VenId: carry.venid = std::move(value); return true;
        case Attr::DevId: carry.devid = std::move(value); return true;
        case Attr::DeviceType: carry.device_type = std::move(value); return true;
        case Attr::SubVenId: carry.subven_seen = true; return true;
        default: return false;
    }
}

// After a matching element's "subdevid", an attribute that would change the
// carry-over record, or judge again, for the matching adapter alone.
bool changes_record_after_match(Attr a) {
    return a == Attr::Name || a == Attr::VenId || a == Attr::DevId || a == Attr::DeviceType || a == Attr::SubDevId;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string s) {
    for (char& c : s) c = lower_ascii(c);
    return s;
}

// The text of a key as C text: it ends at the first NUL.
std::string c_text(const std::string& s) { return std::string(s.c_str()); }

// "%4s": right-aligned in at least four columns, never cut.
std::string pad4(const std::string& s) { return s.size() >= 4 ? s : std::string(4 - s.size(), ' ') + s; }

bool equal_nocase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

// The adapter-independent parts of an entry key
// "%4s-%4s-%4s-%4s-%s" (venid, devid, subvenid, subdevid, device type).
std::string key_prefix(const std::string& venid, const std::string& devid) {
    return pad4(venid) + "-" + pad4(devid) + "-";
}
std::string key_suffix(const std::string& device_type) { return "-" + device_type; }
std::string key_middle(const std::string& sub_ven_id, const std::string& sub_dev_id) {
    return pad4(sub_ven_id) + "-" + pad4(sub_dev_id);
}

struct ReaderDeleter {
    void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};
using Reader = std::unique_ptr<xmlTextReader, ReaderDeleter>;

// Walks the attributes of every node of the catalog in document order.
// visitor.begin_node(reader) starts a node; visitor.attribute(attr, name,
// value) returns false to pass over the node's remaining attributes;
// visitor.done() ends the walk early; visitor.parse_error(error) hears of a
// parse error (the last error the library recorded, or null). Returns false
// when no reader can be created. The walk stops quietly at the end of the
// document or at a parse error. `options` are the parser options: qelvex
// passes none; qelvex-check asks only that lines past 65535 be kept.
template <class Visitor>
bool walk_catalog(const CatalogSource& source, Visitor& visitor, int options = 0) {
    xmlCheckVersion(kRequiredLibxmlVersion);
    if (source.bytes && source.bytes->size() > static_cast<std::size_t>(INT_MAX)) return false;
    {
        QuietXmlErrors quiet;
        Reader reader(source.bytes ? xmlReaderForMemory(source.bytes->data(), static_cast<int>(source.bytes->size()),
                                                        source.path.c_str(), nullptr, options)
                                   : xmlReaderForFile(source.path.c_str(), nullptr, options));
        if (!reader) return false;
        int rc = 1;
        while (!visitor.done() && (rc = xmlTextReaderRead(reader.get())) == 1) {
            int count = xmlTextReaderAttributeCount(reader.get());
            visitor.begin_node(reader.get(), count);
            for (int i = 0; i < count; ++i) {
                if (xmlTextReaderMoveToNextAttribute(reader.get()) != 1) continue;
                const xmlChar* value = xmlTextReaderConstValue(reader.get());
                OptText text;
                if (value) text = reinterpret_cast<const char*>(value);
                const xmlChar* name = xmlTextReaderConstName(reader.get());
                if (!visitor.attribute(attr_of(name), name, std::move(text))) break;
            }
        }
        if (rc < 0) visitor.parse_error(xmlGetLastError());
    }
    xmlCleanupParser();
    return true;
}

// Line of the node the reader stands on (before it moves to an attribute).
long node_line(xmlTextReaderPtr reader) {
    xmlNodePtr node = xmlTextReaderCurrentNode(reader);
    return node ? xmlGetLineNo(node) : 0;
}

// The visitor steps a visitor leaves alone.
struct VisitorBase {
    bool done() const { return false; }
    void begin_node(xmlTextReaderPtr, int) {}
    void parse_error(const xmlError*) {}
};

// The reading for one adapter, attribute by attribute.
class AdapterReading : public VisitorBase {
public:
    AdapterReading(const std::string& key, const std::string& sub_ven_id, const std::string& sub_dev_id,
                   std::vector<XMLFW_INFO>& out, std::size_t capacity, CatalogTrace* trace = nullptr)
        : key_(c_text(key)), sub_ven_(sub_ven_id), sub_dev_(sub_dev_id), out_(out), capacity_(capacity),
          trace_(trace) {}

    void begin_node(xmlTextReaderPtr reader, int count) {
        if (trace_ && count > 0) {
            line_ = node_line(reader);
            ++element_;
        }
    }

    bool attribute(AttrKind k, const xmlChar*, OptText value) {
        if (take_carry(carry_, k.attr, value)) return true;
        if (k.attr == Attr::SubDevId) return judge();
        if (k.attr != Attr::File) return true;
        const long entry = CatalogTrace::landing(out_.size(), overflow_);
        if (entry >= 0) field_of(out_.back(), k.field) = std::move(value);
        if (trace_) {
            trace_->fields.push_back({line_, element_ - 1, k.field, entry});
            if (entry >= 0) trace_->entries.back().field_lines[static_cast<std::size_t>(k.field)] = line_;
        }
        return true;
    }

private:
    bool judge() {
        // An absent value never matches.
        if (!carry_.matchable() || !equal_nocase(carry_.key(sub_ven_, sub_dev_), key_)) return false;
        if (trace_) ++trace_->matching_elements;
        if (overflow_ || out_.size() >= capacity_) {
            if (trace_ && !overflow_) trace_->first_beyond_capacity_line = line_;
            overflow_ = true;
            return true;
        }
        if (trace_) trace_->entries.push_back({line_, element_ - 1, {}});
        out_.push_back(carry_.entry(sub_ven_, sub_dev_));
        return true;
    }

    std::string key_;
    const std::string& sub_ven_;
    const std::string& sub_dev_;
    std::vector<XMLFW_INFO>& out_;
    std::size_t capacity_;
    CatalogTrace* trace_;
    long line_ = 0;
    std::size_t element_ = 0;  // nodes with attributes met, this one included
    CatalogCarryOver carry_;
    bool overflow_ = false;
};

// The readings for every adapter at once. Until an element matches, the
// carry-over record is the same for every adapter; after a matching
// "subdevid" only the matching adapter reads on. What it reads there is its
// own: rom and image attributes go to its entry, and anything that would
// change its carry-over record marks its reading as adapter-dependent while
// the walk goes on with the record every other adapter keeps. Rom and image
// attributes read elsewhere go to the entry appended last of every adapter.
class AllAdaptersReading : public VisitorBase {
public:
    AllAdaptersReading(const std::string& sub_ven_id, const std::string& sub_dev_id, std::size_t capacity,
                       std::vector<CatalogKeyReading>& out)
        : sub_ven_(sub_ven_id), sub_dev_(sub_dev_id), capacity_(capacity), out_(out) {}

    void begin_node(xmlTextReaderPtr reader, int count) {
        current_ = kNone;
        skip_rest_ = false;
        if (count > 0) {
            line_ = node_line(reader);
            ++element_;
        }
    }

    bool attribute(AttrKind k, const xmlChar*, OptText value) {
        if (skip_rest_) return false;
        if (current_ != kNone) {
            // Read by the matching adapter only.
            if (k.attr == Attr::File) {
                store(out_[current_], k.field, std::move(value));
            } else if (changes_record_after_match(k.attr)) {
                out_[current_].adapter_dependent = true;
            }
            return true;
        }
        if (take_carry(carry_, k.attr, value)) return true;
        if (k.attr == Attr::SubDevId) return judge();
        if (k.attr != Attr::File) return true;
        for (CatalogKeyReading& r : out_) store(r, k.field, value);
        strays_.push_back({line_, element_ - 1, k.field, CatalogTrace::kNoEntry});
        return true;
    }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    void store(CatalogKeyReading& r, CatalogField field, OptText value) {
        const long entry = CatalogTrace::landing(r.entries.size(), overflow_[&r - out_.data()] != 0);
        if (entry >= 0) {
            field_of(r.entries.back(), field) = std::move(value);
            r.trace.entries.back().field_lines[static_cast<std::size_t>(field)] = line_;
        }
        r.trace.fields.push_back({line_, element_ - 1, field, entry});
    }

    bool judge() {
        // An absent value never matches: no adapter reads on.
        if (!carry_.matchable()) {
            skip_rest_ = true;
            return false;
        }
        const std::string entry_key = carry_.key(sub_ven_, sub_dev_);
        auto [slot, added] = index_.try_emplace(lower(entry_key), out_.size());
        if (added) {
            CatalogKeyReading r;
            r.parts = {*carry_.venid, *carry_.devid, *carry_.device_type};
            r.key = entry_key;
            // What an adapter of this key read before its first entry.
            r.trace.fields = strays_;
            out_.push_back(std::move(r));
            overflow_.push_back(0);
        }
        const std::size_t k = slot->second;
        CatalogKeyReading& r = out_[k];
        ++r.trace.matching_elements;
        current_ = k;
        if (overflow_[k] || r.entries.size() >= capacity_) {
            if (!overflow_[k]) r.trace.first_beyond_capacity_line = line_;
            overflow_[k] = 1;
            return true;
        }
        r.entries.push_back(carry_.entry(sub_ven_, sub_dev_));
        r.trace.entries.push_back({line_, element_ - 1, {}});
        return true;
    }

    const std::string& sub_ven_;
    const std::string& sub_dev_;
    std::size_t capacity_;
    std::vector<CatalogKeyReading>& out_;
    std::vector<char> overflow_;  // per reading
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<CatalogTrace::Field> strays_;  // rom and image attributes read outside a matching element
    CatalogCarryOver carry_;
    std::size_t current_ = kNone;
    bool skip_rest_ = false;
    long line_ = 0;
    std::size_t element_ = 0;  // nodes with attributes met, this one included
};

// Every node with attributes, as the walk meets it.
class CatalogScanner : public VisitorBase {
public:
    explicit CatalogScanner(CatalogScan& out) : out_(out) {}

    void begin_node(xmlTextReaderPtr reader, int count) {
        current_ = nullptr;
        if (count <= 0) return;
        CatalogElement e;
        e.line = node_line(reader);
        const xmlChar* name = xmlTextReaderConstName(reader);
        if (name) e.name = reinterpret_cast<const char*>(name);
        out_.elements.push_back(std::move(e));
        current_ = &out_.elements.back();
    }

    bool attribute(AttrKind, const xmlChar* name, OptText value) {
        if (current_)
            current_->attributes.push_back({name ? reinterpret_cast<const char*>(name) : "", std::move(value)});
        return true;
    }

    void parse_error(const xmlError* error) {
        out_.well_formed = false;
        if (!error) return;
        out_.error_line = error->line;
        if (error->message) out_.error_message = error->message;
        while (!out_.error_message.empty() &&
               (out_.error_message.back() == '\n' || out_.error_message.back() == ' '))
            out_.error_message.pop_back();
    }

private:
    CatalogScan& out_;
    CatalogElement* current_ = nullptr;
};

}  // namespace

std::string CatalogCarryOver::key(const std::string& sub_ven_id, const std::string& sub_dev_id) const {
    return key_prefix(venid.value_or(""), devid.value_or("")) + key_middle(sub_ven_id, sub_dev_id) +
           key_suffix(device_type.value_or(""));
}

XMLFW_INFO CatalogCarryOver::entry(const std::string& sub_ven_id, const std::string& sub_dev_id) const {
    XMLFW_INFO e;
    e.pxmlName = name;
    e.pxmlVenId = venid;
    e.pxmlDevId = devid;
    e.pxmlSubVenId = sub_ven_id;
    e.pxmlSubDevId = sub_dev_id;
    e.pxmlPSID = device_type;
    return e;
}

bool catalog_carry_attribute(const std::string& name) {
    return name == g_XMLNicName || name == g_XMLVenId || name == g_XMLDevId || name == g_XMLPSID;
}

bool read_catalog_entries(const CatalogSource& source, const std::string& pciIdString, const std::string& sub_ven_id,
                          const std::string& sub_dev_id, std::vector<XMLFW_INFO>& out, std::size_t capacity) {
    out.clear();
    AdapterReading reading(pciIdString, sub_ven_id, sub_dev_id, out, capacity);
    return walk_catalog(source, reading);
}

bool read_catalog_entries_traced(const std::string& path, const std::string& pciIdString,
                                 const std::string& sub_ven_id, const std::string& sub_dev_id,
                                 std::vector<XMLFW_INFO>& out, std::size_t capacity, CatalogTrace& trace) {
    out.clear();
    trace = CatalogTrace{};
    AdapterReading reading(pciIdString, sub_ven_id, sub_dev_id, out, capacity, &trace);
    return walk_catalog(path, reading, XML_PARSE_BIG_LINES);
}

CatalogReadAll read_catalog_entries_all(const std::string& path, const std::string& sub_ven_id,
                                        const std::string& sub_dev_id, std::size_t capacity,
                                        std::vector<CatalogKeyReading>& out) {
    out.clear();
    AllAdaptersReading reading(sub_ven_id, sub_dev_id, capacity, out);
    if (!walk_catalog(path, reading, XML_PARSE_BIG_LINES)) return CatalogReadAll::CannotOpen;
    return CatalogReadAll::Done;
}

bool scan_catalog(const std::string& path, CatalogScan& out) {
    out = CatalogScan{};
    CatalogScanner scanner(out);
    return walk_catalog(path, scanner, XML_PARSE_BIG_LINES);
}

// Collects the value of every image attribute of the catalog.
class ImageNameCollector : public VisitorBase {
public:
    explicit ImageNameCollector(std::set<std::string>& out) : out_(out) {}
    bool attribute(AttrKind k, const xmlChar*, OptText value) {
        if (k.attr == Attr::File && k.field != CatalogField::Rom && value && !value->empty()) out_.insert(*value);
        return true;
    }

private:
    std::set<std::string>& out_;
};

std::optional<std::set<std::string>> catalog_image_names(const CatalogSource& source) {
    std::set<std::string> names;
    ImageNameCollector collector(names);
    if (!walk_catalog(source, collector)) return std::nullopt;
    return names;
}

// Reads the catalog once into a CatalogCache. An element whose "subdevid"
// comes with venid, devid, subvenid and device type all known can match some
// adapter: it becomes a point. Any other element's "subdevid" can match none,
// so the rest of that element is never read, for any adapter. The texts of
// the points go back to back into one string; a carried value that is the
// one the point before kept is not stored again.
class CatalogCacheBuilder : public VisitorBase {
public:
    // A survey builds the points of the whole catalog whatever it finds, for
    // CatalogCache::adapter_keys.
    CatalogCacheBuilder(CatalogCache& cache, std::size_t memory_budget, bool survey = false)
        : cache_(cache), budget_(memory_budget), survey_(survey) {}

    bool done() const { return cache_.reread_ && !survey_; }

    void begin_node(xmlTextReaderPtr, int) {
        tail_of_ = kNone;
        skip_rest_ = false;
    }

    bool attribute(AttrKind k, const xmlChar*, OptText value) {
        ++pos_;
        if (skip_rest_) return false;
        const auto field = static_cast<std::size_t>(k.field);
        if (tail_of_ != kNone) {
            // After a matchable element's "subdevid": read only when that
            // element matched. Rom and image values are kept with the point;
            // anything that feeds the carry-over record would make the record
            // differ between adapters.
            if (k.attr == Attr::File) {
                cache_.points_[tail_of_].tail[field] = keep(value);
            } else if (changes_record_after_match(k.attr)) {
                cache_.reread_ = true;
            }
            return true;
        }
        if (take_carry(carry_, k.attr, value)) return true;
        if (k.attr == Attr::SubDevId) return add_point();
        if (k.attr == Attr::File) {
            account(sizeof(CatalogCache::FieldEvent));
            cache_.field_events_[field].push_back({pos_, keep(value)});
        }
        return true;
    }

private:
    using TextRef = CatalogCache::TextRef;
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    // Bookkeeping of one index key besides its text.
    static constexpr std::size_t kIndexKeyOverhead = 96;
    // Bytes of text the cache holds at most: every offset and length fits
    // its 32 bits, clear of the marks.
    static constexpr std::size_t kMaxText = CatalogCache::kUnset - 1;

    void account(std::size_t bytes) {
        held_ += bytes;
        if (held_ > budget_) cache_.reread_ = true;
    }

    // Stores a text and says where it is.
    TextRef keep(const OptText& value) {
        if (!value) return {};
        std::string& text = cache_.text_;
        if (value->size() > kMaxText - text.size()) {
            // Only a survey reads on past a full cache; it needs every text.
            if (survey_) throw std::length_error("catalog texts beyond the cache's reach");
            cache_.reread_ = true;
            return {};
        }
        account(value->size());
        TextRef r{static_cast<uint32_t>(text.size()), static_cast<uint32_t>(value->size())};
        text += *value;
        return r;
    }

    // Stores a carried value, or reuses the one the point before kept when
    // it is the same.
    TextRef keep_carried(const OptText& value, TextRef& last) {
        const bool same = value ? (last.size != CatalogCache::kAbsent &&
                                   std::string_view(cache_.text_).substr(last.at, last.size) == *value)
                                : last.size == CatalogCache::kAbsent;
        if (!same || !have_last_) last = keep(value);
        return last;
    }

    bool add_point() {
        if (!carry_.matchable()) {
            skip_rest_ = true;
            return false;
        }
        if (cache_.points_.size() >= std::numeric_limits<uint32_t>::max()) {
            cache_.reread_ = true;
            return false;
        }
        CatalogCache::Point p;
        p.pos = pos_;
        p.name = keep_carried(carry_.name, last_name_);
        p.venid = keep_carried(carry_.venid, last_venid_);
        p.devid = keep_carried(carry_.devid, last_devid_);
        p.device_type = keep_carried(carry_.device_type, last_device_type_);
        have_last_ = true;
        account(sizeof(CatalogCache::Point) + sizeof(uint32_t));
        auto id = static_cast<uint32_t>(cache_.points_.size());
        std::string index_key = lower(key_prefix(*carry_.venid, *carry_.devid)) + '\0' +
                                lower(key_suffix(*carry_.device_type));
        auto [slot, added] = cache_.index_.try_emplace(std::move(index_key));
        if (added) account(kIndexKeyOverhead + slot->first.size() + 1);
        slot->second.push_back(id);
        cache_.points_.push_back(p);
        tail_of_ = id;
        return true;
    }

    CatalogCache& cache_;
    uint64_t pos_ = 0;
    std::size_t tail_of_ = kNone;
    bool skip_rest_ = false;
    CatalogCarryOver carry_;
    std::size_t budget_;
    bool survey_;
    std::size_t held_ = 0;
    // The carried texts of the point stored last.
    bool have_last_ = false;
    TextRef last_name_, last_venid_, last_devid_, last_device_type_;
};

OptText CatalogCache::text(TextRef r) const {
    if (r.size == kAbsent) return std::nullopt;
    return text_.substr(r.at, r.size);
}

std::string CatalogCache::text_or_empty(TextRef r) const {
    return r.size == kAbsent ? std::string() : text_.substr(r.at, r.size);
}

std::shared_ptr<CatalogCache> CatalogCache::load(const CatalogSource& source, std::size_t memory_budget) {
    auto cache = std::make_shared<CatalogCache>();
    cache->source_ = source;
    CatalogCacheBuilder builder(*cache, memory_budget);
    if (!walk_catalog(source, builder)) return nullptr;
    if (cache->reread_) {
        cache->points_ = {};
        cache->index_ = {};
        cache->field_events_ = {};
        cache->text_ = {};
    } else {
        // Every lookup answers from the index: the catalog's bytes are no
        // longer needed.
        cache->source_.bytes.reset();
    }
    return cache;
}

std::optional<std::vector<CatalogCache::KeyParts>> CatalogCache::adapter_keys(const std::string& path) {
    CatalogCache cache;
    CatalogCacheBuilder builder(cache, std::numeric_limits<std::size_t>::max(), true);
    if (!walk_catalog(path, builder, XML_PARSE_BIG_LINES)) return std::nullopt;
    std::vector<KeyParts> keys;
    std::vector<bool> listed(cache.points_.size(), false);
    for (const auto& [index_key, ids] : cache.index_) {
        (void)index_key;
        if (!ids.empty()) listed[ids.front()] = true;
    }
    for (std::size_t i = 0; i < cache.points_.size(); ++i) {
        if (!listed[i]) continue;
        const Point& p = cache.points_[i];
        keys.push_back({cache.text_or_empty(p.venid), cache.text_or_empty(p.devid), cache.text_or_empty(p.device_type)});
    }
    return keys;
}

std::optional<std::size_t> CatalogCache::lookup(const std::string& pciIdString, const std::string& sub_ven_id,
                                                const std::string& sub_dev_id, std::vector<XMLFW_INFO>& out,
                                                std::size_t capacity) const {
    if (reread_) {
        if (!read_catalog_entries(source_, pciIdString, sub_ven_id, sub_dev_id, out, capacity)) return std::nullopt;
        return out.size();
    }
    out.clear();

    // The adapter key is prefix + middle + suffix of every point it matches,
    // with the middle made of the adapter's own subsystem ids. Each place the
    // middle occurs in the key splits it into a prefix and a suffix to look up.
    const std::string key = lower(c_text(pciIdString));
    const std::string middle = lower(key_middle(sub_ven_id, sub_dev_id));
    std::vector<uint32_t> matches;
    for (std::size_t at = key.find(middle); at != std::string::npos; at = key.find(middle, at + 1)) {
        std::string index_key = key.substr(0, at) + '\0' + key.substr(at + middle.size());
        auto it = index_.find(index_key);
        if (it != index_.end()) matches.insert(matches.end(), it->second.begin(), it->second.end());
    }
    std::sort(matches.begin(), matches.end());

    // Entry k takes the rom and image values set from its own "subdevid" up
    // to the next matching element's "subdevid", leaving out the elements
    // that did not match (their remaining attributes are never read). After
    // the last entry the caller holds, nothing is stored any more.
    const std::size_t kept = std::min(matches.size(), capacity);
    for (std::size_t k = 0; k < kept; ++k) {
        const Point& p = points_[matches[k]];
        uint64_t end = k + 1 < matches.size() ? points_[matches[k + 1]].pos : std::numeric_limits<uint64_t>::max();

        XMLFW_INFO entry;
        entry.pxmlName = text(p.name);
        entry.pxmlVenId = text(p.venid);
        entry.pxmlDevId = text(p.devid);
        entry.pxmlSubVenId = sub_ven_id;
        entry.pxmlSubDevId = sub_dev_id;
        entry.pxmlPSID = text(p.device_type);
        for (CatalogField field : kAllCatalogFields) {
            const auto f = static_cast<std::size_t>(field);
            const auto& events = field_events_[f];
            auto after = std::lower_bound(events.begin(), events.end(), end,
                                          [](const FieldEvent& e, uint64_t pos) { return e.pos < pos; });
            OptText& target = field_of(entry, field);
            if (after != events.begin() && std::prev(after)->pos > p.pos)
                target = text(std::prev(after)->value);
            else if (p.tail[f].size != kUnset)
                target = text(p.tail[f]);
        }
        out.push_back(std::move(entry));
    }
    return out.size();
}
