// A firmware publisher for tests: a minisign key made by the real `minisign`
// (no password), and signed bundles made the way a publisher makes them,
// with `sha256sum` and `minisign -S`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace simhost {

// An expiry far ahead, for bundles whose expiry does not matter to a test.
inline constexpr const char* kFarExpiry = "2099-12-31T00:00:00Z";

// The signed metadata words of a trusted comment: "serial=N expires=T", T
// `expires_in` seconds from now (RFC 3339 in UTC), and with `issued_in`
// also "issued=" that many seconds from now.
std::string bundle_words(uint64_t serial, int64_t expires_in = 365 * 24 * 3600,
                         std::optional<int64_t> issued_in = std::nullopt);
// RFC 3339 in UTC of now + `seconds`.
std::string utc_from_now(int64_t seconds);

class Publisher {
public:
    // Makes a new key pair in `dir` (created when missing): NAME.pub, NAME.sec.
    Publisher(const std::filesystem::path& dir, const std::string& name = "publisher");

    const std::filesystem::path& public_key() const { return pub_; }
    const std::filesystem::path& secret_key() const { return sec_; }
    // The key id as qelvex shows it: 16 upper-case hex digits.
    std::string key_id() const;

    // Writes BUNDLE/SHA256SUMS with `sha256sum NAMES...` run in BUNDLE.
    static void write_sums(const std::filesystem::path& bundle, const std::vector<std::string>& names);
    // Signs BUNDLE/SHA256SUMS into BUNDLE/SHA256SUMS.minisig; `legacy` makes
    // the legacy form (minisign -l).
    void sign(const std::filesystem::path& bundle,
              const std::string& trusted_comment = std::string("test bundle serial=1 expires=") + kFarExpiry,
              bool legacy = false) const;

private:
    std::filesystem::path pub_, sec_;
};

// Runs a program (PATH searched) with standard input from /dev/null and its
// output discarded, in `cwd` when given; returns its exit status (128 +
// signal for a signal).
int run_quietly(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

}  // namespace simhost
