// Fuzz target: the version texts. Each input line is parsed as a version
// text; the lines together make the catalog entries of one adapter, whose
// version list is built, sorted and compared with the list of a permutation
// of the same entries.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inventory/versions.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

constexpr std::size_t kMaxLines = 120;    // beyond the 50 rows of a version list
constexpr std::size_t kOrderChecked = 16;  // entries of the cubic order checks

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The hexadecimal digits of the text, other characters skipped, modulo 2^32.
uint32_t digits_value(const std::string& text) {
    uint32_t v = 0;
    for (char c : text) {
        if (hex_value(c) >= 0) v = v * 16u + static_cast<uint32_t>(hex_value(c));
    }
    return v;
}

// At most four leading hexadecimal digits.
int32_t leading_id(const std::string& text) {
    int32_t v = 0;
    for (std::size_t i = 0; i < text.size() && i < 4 && hex_value(text[i]) >= 0; ++i) v = v * 16 + hex_value(text[i]);
    return v;
}

struct Triple {
    uint32_t maj, min, rel;
    bool operator==(const Triple&) const = default;
    auto operator<=>(const Triple&) const = default;
};

FwEntry entry_of(const Triple& t) {
    FwEntry e;
    e.rom = {t.maj, t.min, t.rel};
    return e;
}

nic_info running(const Triple& t) {
    nic_info n;
    n.cur_rom = {t.maj, t.min, t.rel};
    return n;
}

bool newer(const Triple& a, const Triple& b) { return is_newer_version(entry_of(a), running(b)); }

void check_text(const std::string& line, Triple& t) {
    FUZZ_CHECK(parseversions(line, t.maj, t.min, t.rel) == 0);
    const bool dotted = line.find('.') != std::string::npos;
    if (dotted) {
        // Three characters per field at most: "-99" to "999".
        for (uint32_t field : {t.maj, t.min, t.rel}) {
            auto v = static_cast<int32_t>(field);
            FUZZ_CHECK(v >= -99 && v <= 999);
        }
    } else {
        FUZZ_CHECK(t.maj == 0 && t.min == 0);
        FUZZ_CHECK(t.rel == (line.find("0x") != std::string::npos ? digits_value(line) : 0u));
    }
    FUZZ_CHECK(hexadecimalToDecimal(line) == digits_value(line));
    const int32_t id = axtoi(line);
    FUZZ_CHECK(id >= 0 && id <= 0xFFFF && id == leading_id(line));

    // A triple of three-digit numbers reads back from its own row text.
    if (t.maj <= 999 && t.min <= 999 && t.rel <= 999) {
        Triple back{};
        parseversions(entry_of(t).rom.row(), back.maj, back.min, back.rel);
        FUZZ_CHECK(back == t);
        const int64_t key = version_sort_key(static_cast<int32_t>(t.maj), static_cast<int32_t>(t.min),
                                             static_cast<int32_t>(t.rel));
        std::string digits = std::to_string(t.maj) + std::to_string(t.min) + std::to_string(t.rel);
        digits.resize(10, '0');
        FUZZ_CHECK(key == std::stoll(digits));
    }
}

// Rows and keys of the list, as (key, row) pairs in list order.
std::vector<std::pair<int64_t, std::string>> pairs_of(const VersionList& list) {
    std::vector<std::pair<int64_t, std::string>> out;
    for (std::size_t i = 0; i < list.rows.size(); ++i) out.emplace_back(list.keys[i], list.rows[i]);
    return out;
}

void check_list(const std::vector<Triple>& triples, FuzzInput& in) {
    nic_info adapter;
    for (const Triple& t : triples) adapter.fw.push_back(entry_of(t));
    const VersionList list = build_version_list(adapter);
    const std::size_t n = std::min(triples.size(), kMaxVersions);
    FUZZ_CHECK(list.rows.size() == n && list.keys.size() == n);

    // Ascending keys, each the key of its own row, and the rows are those of
    // the first n entries.
    std::vector<std::pair<int64_t, std::string>> sorted = pairs_of(list);
    std::vector<std::pair<int64_t, std::string>> expected;
    for (std::size_t i = 0; i < n; ++i) {
        const FwEntry& e = adapter.fw[i];
        expected.emplace_back(version_sort_key(e.uFwROMmaj(), static_cast<int32_t>(e.uFwROMmin()),
                                               static_cast<int32_t>(e.uFwROMrel())),
                              version_row_text(e.uFwROMmaj(), e.uFwROMmin(), e.uFwROMrel()));
    }
    for (std::size_t i = 1; i < n; ++i) FUZZ_CHECK(list.keys[i - 1] <= list.keys[i]);
    auto a = sorted, b = expected;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    FUZZ_CHECK(a == b);

    // A permutation of the same entries sorts to the same keys, and every
    // run of equal keys holds the same rows.
    nic_info permuted = adapter;
    for (std::size_t i = n; i > 1; --i) std::swap(permuted.fw[i - 1], permuted.fw[in.byte() % i]);
    const VersionList other = build_version_list(permuted);
    FUZZ_CHECK(other.keys == list.keys);
    std::map<int64_t, std::multiset<std::string>> runs_a, runs_b;
    for (auto& [k, r] : sorted) runs_a[k].insert(r);
    for (auto& [k, r] : pairs_of(other)) runs_b[k].insert(r);
    FUZZ_CHECK(runs_a == runs_b);

    // sort_fw never goes beyond the list it is given.
    VersionList shorter = list;
    if (!shorter.rows.empty()) shorter.rows.pop_back();
    sort_fw(adapter, shorter);

    // The entry flashed has the last row of the list, and no earlier entry
    // has that version.
    const std::optional<std::size_t> chosen = entry_to_flash(adapter);
    FUZZ_CHECK(chosen.has_value() == (n > 0));
    if (chosen) {
        FUZZ_CHECK(adapter.fw[*chosen].rom.row() == list.rows.back());
        for (std::size_t i = 0; i < *chosen; ++i) FUZZ_CHECK(!(adapter.fw[i].rom == adapter.fw[*chosen].rom));
    }

    // "Newer" is a strict order that agrees with the order of the triples.
    const std::size_t m = std::min(triples.size(), kOrderChecked);
    bool is_newer[kOrderChecked][kOrderChecked];
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < m; ++j) is_newer[i][j] = newer(triples[i], triples[j]);
    }
    for (std::size_t i = 0; i < m; ++i) {
        FUZZ_CHECK(!is_newer[i][i]);
        for (std::size_t j = 0; j < m; ++j) {
            FUZZ_CHECK(is_newer[i][j] == (triples[i] > triples[j]));
            FUZZ_CHECK(!(is_newer[i][j] && is_newer[j][i]));
            for (std::size_t k = 0; k < m; ++k) {
                if (is_newer[i][j] && is_newer[j][k]) FUZZ_CHECK(is_newer[i][k]);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    // The lines before the first empty line are version texts; what follows
    // drives the permutation.
    std::vector<Triple> triples;
    while (!in.empty() && triples.size() < kMaxLines) {
        std::string line = in.text('\n');
        if (line.empty()) break;
        Triple t{};
        check_text(line, t);
        triples.push_back(t);
    }
    check_list(triples, in);
    return 0;
}
