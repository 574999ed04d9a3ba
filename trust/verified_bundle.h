// A bundle whose checksum list carries a good signature of a trusted key,
// and the proof of each file against that list just before it is used.
//
//   trust::VerifiedBundle bundle;
//   if (auto failure = trust::VerifiedBundle::open("nic_fw", keys, bundle)) ...
//   std::string catalog;
//   if (auto failure = bundle.read_proven("NICFWData.xml", limit, catalog)) ...
//   trust::ToolView view;  // trust/tool_view.h
//   if (auto failure = trust::ToolView::make(bundle, "nic_fw", {"zer1_azevi"}, "", view)) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/minisign.h"
#include "common/owned_fd.h"
#include "trust/sha256sums.h"
#include "trust/trusted_keys.h"

namespace trust {

inline constexpr const char* kSignatureFileName = "SHA256SUMS.minisig";
// Largest listed file of a bundle that is used (a firmware image, the EPROM
// tool or a file it needs, the catalog).
inline constexpr std::size_t kMaxProvenFileBytes = 256 * 1024 * 1024;

// Opens a listed file of a bundle for use: the name beneath the bundle
// directory `dir_fd` (trust/file_hash.h open_beneath) must name a regular
// file of at most kMaxProvenFileBytes. The one test of a usable file, for
// qelvex and qelvex-check alike. An invalid descriptor and the reason on
// failure.
OwnedFd open_usable_file(int dir_fd, std::string_view name, std::string& error);

enum class TrustFault {
    signature_missing,
    signature_bad,
    signature_unknown_key,
    manifest_malformed,
    file_unlisted,
    hash_mismatch,
    file_unusable,  // listed, but missing, not a regular file, unreadable or too large
    // The signed metadata (trust/bundle_metadata.h) and the host's record of
    // accepted bundles (trust/accepted_bundles.h).
    bundle_metadata_missing,
    bundle_expired,
    bundle_issued_in_future,
    bundle_rollback,
    bundle_serial_reused,
    record_unusable,
};

// "signature-missing", "signature-bad", ... "file-unusable".
const char* trust_fault_code(TrustFault fault);

struct TrustFailure {
    TrustFault fault;
    std::string file;  // the bundle directory joined with the file's name
    long line = 0;     // for manifest_malformed: the line of the list
    std::string reason;

    // "FILE: REASON", or "FILE:LINE: REASON" with a line.
    std::string text() const;
};

// How a reading of a bundle meets its faults: qelvex stops at the first
// (nothing more of a refused bundle is touched), qelvex-check goes on and
// names every one.
enum class VerifyMode { first_fault, every_fault };

// One reading of a bundle's signed checksum list, the same steps for qelvex
// and qelvex-check: the signature file read and parsed, the list read, the
// signature verified with the trusted keys, the list parsed. Each fault is
// a TrustFailure in the order met; with first_fault there is at most one
// and nothing after it is done. With every_fault, the list is still read
// and parsed after a signature fault (so its files can be judged), and the
// signature is verified only when both files could be read.
struct SignedList {
    std::vector<TrustFailure> faults;
    std::optional<Signature> signature;       // parsed
    SignatureVerdict verdict = SignatureVerdict::bad;
    const PublicKey* key = nullptr;           // the trusted key of a good signature
    std::optional<std::string> list_text;     // read
    std::optional<Manifest> manifest;         // parsed
    bool signature_checked = false;           // the verdict was reached
    bool good() const { return faults.empty() && signature_checked && verdict == SignatureVerdict::good; }
};

// Reads the signed list beneath the bundle directory `dir_fd` (`dir` as
// messages name it). Without `check_signature` only the list is read and
// parsed (a host without keys, where only a signed bundle's list is
// checked against the files).
SignedList read_signed_list(int dir_fd, const std::string& dir, const std::vector<PublicKey>& keys,
                            bool check_signature, VerifyMode mode);

class VerifiedBundle {
public:
    VerifiedBundle() = default;
    VerifiedBundle(VerifiedBundle&&) = default;
    VerifiedBundle& operator=(VerifiedBundle&&) = default;

    // Opens the bundle directory `dir`, reads SHA256SUMS.minisig and
    // SHA256SUMS beneath it and verifies the signature with `keys`, then
    // parses the list. nullopt and `out` ready on success.
    static std::optional<TrustFailure> open(const std::string& dir, const std::vector<PublicKey>& keys,
                                            VerifiedBundle& out);

    const Manifest& manifest() const { return manifest_; }
    // The list's entry for `name` (relative to the bundle), or nullptr.
    const ManifestEntry* listed(std::string_view name) const { return manifest_.find(name); }
    const std::string& trusted_comment() const { return signature_.trusted_comment; }
    const KeyId& key_id() const { return signature_.key_id; }
    // SHA-256 of the signed SHA256SUMS.
    const Sha256& list_sha256() const { return list_sha256_; }
    bool legacy_signature() const { return !signature_.prehashed; }
    int dir_fd() const { return dir_.get(); }
    // `dir` joined with `name`, for messages.
    std::string path_of(std::string_view name) const;

    // Reads `name` (at most `limit` bytes) into `bytes` and proves them: the
    // bytes returned are the bytes hashed.
    std::optional<TrustFailure> read_proven(std::string_view name, std::size_t limit, std::string& bytes) const;
    // Hashes `name` where it lies and compares; for checking, not for use.
    std::optional<TrustFailure> prove(std::string_view name) const;

private:
    std::optional<TrustFailure> entry_for(std::string_view name, const ManifestEntry*& entry) const;
    std::optional<TrustFailure> compare(std::string_view name, const ManifestEntry& entry, const Sha256& got) const;

    std::string dir_path_;
    OwnedFd dir_;
    Signature signature_;
    Manifest manifest_;
    Sha256 list_sha256_{};
};

}  // namespace trust
