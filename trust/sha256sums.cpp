/*
 * Parses a sha256sum-style listing into Manifest entries, each with a digest, a normalised name
 * and its line, and looks names up in it. parse_manifest refuses the whole text at the first bad
 * line, and records the line and the reason through fail. It builds into a local Manifest and
 * moves it into `out` only on success, so `out` is empty after any failure. Names on both sides
 * pass through normalized_bundle_name, so a listed "./a" and a lookup of "a" meet.
 */
#include "trust/sha256sums.h"

#include <algorithm>
#include <map>

namespace trust {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case is not what sha256sum writes
}

bool parse_digest(std::string_view hex, Sha256& out) {
    if (hex.size() != 2 * kSha256Bytes) return false;
    for (std::size_t i = 0; i < kSha256Bytes; ++i) {
        const int hi = hex_value(hex[2 * i]);
        const int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // Each pair of digits gives one byte, high digit first: "3f" gives 3 * 16 + 15 = 63.
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

bool fail(ManifestError& error, long line, std::string reason) {
    error.line = line;
    error.reason = std::move(reason);
    return false;
}

}  // namespace

std::string sha256_hex(const Sha256& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * digest.size());
    for (unsigned char b : digest) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

std::string normalized_bundle_name(std::string_view name) {
    // An empty result means the name is refused, and callers test for it.
    if (name.empty() || name.front() == '/') return {};
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return {};
    std::string out;
    std::size_t start = 0;
    // Segments are joined with single slashes and empty or "." segments are dropped:
    // "./nic_fw//a.rom" gives "nic_fw/a.rom", "." alone gives "" and "a/../b" gives "".
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view segment = name.substr(start, end - start);
        if (segment == "..") return {};
        if (!segment.empty() && segment != ".") {
            if (!out.empty()) out += '/';
            out.append(segment);
        }
        start = end + 1;
    }
    return out;
}

const ManifestEntry* Manifest::find(std::string_view name) const {
    const std::string key = normalized_bundle_name(name);
    if (key.empty()) return nullptr;
    // The scan runs over the entries in listing order and returns the first one with that name.
    for (const ManifestEntry& e : entries)
        if (e.name == key) return &e;
    return nullptr;
}

bool parse_manifest(std::string_view text, Manifest& out, ManifestError& error) {
    out.entries.clear();
    if (text.size() > kMaxManifestBytes)
        return fail(error, 0, "larger than " + std::to_string(kMaxManifestBytes) + " bytes");
    Manifest parsed;
    std::map<std::string, long> first_line;
    long line = 0;
    std::size_t pos = 0;
    // A final newline ends the loop without adding an empty line; an empty text gives zero entries
    // and succeeds.
    while (pos < text.size()) {
        ++line;
        if (static_cast<std::size_t>(line) > kMaxManifestLines)
            return fail(error, line, "more than " + std::to_string(kMaxManifestLines) + " lines");
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();  // a last line without newline
        const std::string_view l = text.substr(pos, end - pos);
        pos = end + 1;
        if (l.size() > kMaxManifestLineLength)
            return fail(error, line, "longer than " + std::to_string(kMaxManifestLineLength) + " bytes");
        // A blank line inside the list, or a second newline at its end, fails the whole parse.
        if (l.empty()) return fail(error, line, "empty line");
        if (l.front() == '\\')
            return fail(error, line, "an escaped name (a name with a backslash or a line break) is not accepted");
        ManifestEntry entry;
        entry.line = line;
        // The 67 is the 64 digits, the two separator bytes and at least one byte of name.
        if (l.size() < 2 * kSha256Bytes + 3 || !parse_digest(l.substr(0, 2 * kSha256Bytes), entry.digest))
            return fail(error, line, "does not start with 64 lower-case hexadecimal digits");
        const std::string_view sep = l.substr(2 * kSha256Bytes, 2);
        if (sep != "  " && sep != " *")
            return fail(error, line, "the checksum is not followed by two spaces (or a space and '*') and a name");
        const std::string_view raw = l.substr(2 * kSha256Bytes + 2);
        if (raw.find('\0') != std::string_view::npos) return fail(error, line, "the name holds a NUL byte");
        entry.name = normalized_bundle_name(raw);
        if (entry.name.empty())
            return fail(error, line,
                        "the name is not a file beneath the bundle (empty, absolute, a \"..\" segment or a control "
                        "byte)");
        // Duplicates are found after normalisation, so "a" and "./a" on two lines clash, and the
        // message gives the first one's line.
        auto [it, added] = first_line.emplace(entry.name, line);
        if (!added)
            return fail(error, line, "\"" + entry.name + "\" is listed twice (first at line " +
                                         std::to_string(it->second) + ")");
        parsed.entries.push_back(std::move(entry));
    }
    out = std::move(parsed);
    return true;
}

}  // namespace trust
