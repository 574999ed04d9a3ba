// The publisher keys a host trusts: the minisign public key files "*.pub" of
// one directory, chosen by its administrator.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "trust/minisign.h"

namespace trust {

inline constexpr const char* kTrustedKeysDir = "/etc/qelvex/trusted-keys.d";
// Key files read from the directory; more are a problem, not read.
inline constexpr std::size_t kMaxTrustedKeyFiles = 100;

struct KeyFileProblem {
    std::string path;
    std::string reason;
};

struct TrustedKeys {
    std::vector<PublicKey> keys;
    std::vector<std::string> key_files;  // the file of each key, in order
    // Key files that could not be used, and a directory that could not be
    // read. They trust nothing, but they do not switch checking off.
    std::vector<KeyFileProblem> problems;
    // True when bundles must be signed: the directory holds a "*.pub" file,
    // usable or not, or exists and cannot be read, or the path is anything
    // but a plain directory (a link, dangling or not, a file). An administrator who put a
    // key there asked for signed bundles; a damaged key must not quietly
    // turn that off.
    bool required = false;
};

// Reads the "*.pub" files of `dir` (symbolic links followed, sorted by
// name). A missing directory trusts no key and requires nothing; so does a
// plain directory without "*.pub" files.
TrustedKeys load_trusted_keys(const std::string& dir);

}  // namespace trust
