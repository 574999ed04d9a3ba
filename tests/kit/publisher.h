// A firmware publisher for tests: a minisign key made by the real `minisign`
// (no password), and signed bundles made the way a publisher makes them,
// with `sha256sum` and `minisign -S`.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace simhost {

class Publisher {
public:
    // Makes a new key pair in `dir` (created when missing): NAME.pub, NAME.sec.
    Publisher(const std::filesystem::path& dir, const std::string& name = "publisher");

    const std::filesystem::path& public_key() const { return pub_; }
    // The key id as qelvex shows it: 16 upper-case hex digits.
    std::string key_id() const;

    // Writes BUNDLE/SHA256SUMS with `sha256sum NAMES...` run in BUNDLE.
    static void write_sums(const std::filesystem::path& bundle, const std::vector<std::string>& names);
    // Signs BUNDLE/SHA256SUMS into BUNDLE/SHA256SUMS.minisig; `legacy` makes
    // the legacy form (minisign -l).
    void sign(const std::filesystem::path& bundle, const std::string& trusted_comment = "test bundle",
              bool legacy = false) const;

private:
    std::filesystem::path pub_, sec_;
};

// Runs a program (PATH searched) with standard input from /dev/null and its
// output discarded, in `cwd` when given; returns its exit status (128 +
// signal for a signal).
int run_quietly(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

}  // namespace simhost
