// The checksum list of a bundle, "SHA256SUMS": the lines `sha256sum` writes,
// "<64 lower-case hex digits>  <name>" (or " *<name>", its binary mode), one
// per file, names relative to the bundle directory.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trust {

inline constexpr const char* kManifestFileName = "SHA256SUMS";
// Limits of a checksum list: a longer file, more lines or a longer line is
// refused as malformed, not read further.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::size_t kMaxManifestLines = 10000;
inline constexpr std::size_t kMaxManifestLineLength = 4096;  // bytes, without the newline

inline constexpr std::size_t kSha256Bytes = 32;
using Sha256 = std::array<unsigned char, kSha256Bytes>;

// 64 lower-case hex digits.
std::string sha256_hex(const Sha256& digest);

struct ManifestEntry {
    std::string name;  // normalised: no "." or empty segments
    Sha256 digest{};
    long line = 0;
};

struct Manifest {
    std::vector<ManifestEntry> entries;
    // The entry of `name` (normalised as the list's names are), or nullptr.
    const ManifestEntry* find(std::string_view name) const;
};

struct ManifestError {
    long line = 0;  // 0: the list as a whole
    std::string reason;
};

// Parses a whole list. On failure `error` says where and why and `out` is
// left empty: a list with one bad line is not used at all.
bool parse_manifest(std::string_view text, Manifest& out, ManifestError& error);

// A name of the list in its one form: relative, segments joined by one '/',
// "." segments dropped. Empty for a name that cannot name a file beneath the
// bundle: empty, absolute, with a ".." segment, or with a control byte.
std::string normalized_bundle_name(std::string_view name);

}  // namespace trust
