#include "trust/verified_bundle.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "trust/file_hash.h"
#include "trust/sodium_init.h"

namespace trust {

namespace {

TrustFailure failure(TrustFault fault, std::string file, std::string reason, long line = 0) {
    return TrustFailure{fault, std::move(file), line, std::move(reason)};
}

}  // namespace

OwnedFd open_usable_file(int dir_fd, std::string_view name, std::string& error) {
    OwnedFd fd = open_beneath(dir_fd, name, error);
    if (!fd) return fd;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        error = std::string("cannot be read (") + std::strerror(errno) + ")";
        return OwnedFd();
    }
    if (static_cast<unsigned long long>(st.st_size) > kMaxProvenFileBytes) {
        error = "is larger than " + std::to_string(kMaxProvenFileBytes) + " bytes";
        return OwnedFd();
    }
    return fd;
}

const char* trust_fault_code(TrustFault fault) {
    switch (fault) {
        case TrustFault::signature_missing: return "signature-missing";
        case TrustFault::signature_bad: return "signature-bad";
        case TrustFault::signature_unknown_key: return "signature-unknown-key";
        case TrustFault::manifest_malformed: return "manifest-malformed";
        case TrustFault::file_unlisted: return "file-unlisted";
        case TrustFault::hash_mismatch: return "hash-mismatch";
        case TrustFault::file_unusable: return "file-unusable";
        case TrustFault::bundle_metadata_missing: return "bundle-metadata-missing";
        case TrustFault::bundle_expired: return "bundle-expired";
        case TrustFault::bundle_issued_in_future: return "bundle-issued-in-future";
        case TrustFault::bundle_rollback: return "bundle-rollback";
        case TrustFault::bundle_serial_reused: return "bundle-serial-reused";
        case TrustFault::record_unusable: return "record-unusable";
    }
    return "file-unusable";
}

std::string TrustFailure::text() const {
    return file + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + reason;
}

std::string VerifiedBundle::path_of(std::string_view name) const {
    std::string out = dir_path_;
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(name);
    return out;
}

std::optional<TrustFailure> VerifiedBundle::open(const std::string& dir, const std::vector<PublicKey>& keys,
                                                 VerifiedBundle& out) {
    VerifiedBundle b;
    b.dir_path_ = dir;
    b.dir_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!b.dir_)
        return failure(TrustFault::signature_missing, b.path_of(kSignatureFileName),
                       std::string("the bundle directory cannot be opened (") + std::strerror(errno) + ")");

    std::string error, sig_text, list_text;
    const std::string sig_path = b.path_of(kSignatureFileName);
    const std::string list_path = b.path_of(kManifestFileName);
    OwnedFd sig_fd = open_beneath(b.dir_.get(), kSignatureFileName, error);
    if (!sig_fd) return failure(TrustFault::signature_missing, sig_path, "no signature: the file " + error);
    if (!read_small_file(sig_fd.get(), kMaxSignatureFileBytes, sig_text, error))
        return failure(TrustFault::signature_bad, sig_path, "the signature file " + error);
    std::optional<Signature> sig = parse_signature(sig_text, error);
    if (!sig) return failure(TrustFault::signature_bad, sig_path, "not a minisign signature: " + error);

    OwnedFd list_fd = open_beneath(b.dir_.get(), kManifestFileName, error);
    if (!list_fd) return failure(TrustFault::manifest_malformed, list_path, "the checksum list " + error);
    if (!read_small_file(list_fd.get(), kMaxManifestBytes, list_text, error))
        return failure(TrustFault::manifest_malformed, list_path, "the checksum list " + error);

    switch (verify_signature(*sig, list_text, keys)) {
        case SignatureVerdict::good: break;
        case SignatureVerdict::unknown_key:
            return failure(TrustFault::signature_unknown_key, sig_path,
                           "signed by key " + key_id_text(sig->key_id) + ", which is not trusted");
        case SignatureVerdict::bad:
            return failure(TrustFault::signature_bad, sig_path,
                           "the signature of key " + key_id_text(sig->key_id) +
                               " does not verify: the checksum list or the trusted comment was changed");
    }
    ManifestError list_error;
    if (!parse_manifest(list_text, b.manifest_, list_error))
        return failure(TrustFault::manifest_malformed, list_path, list_error.reason, list_error.line);
    b.list_sha256_ = sha256_of(list_text);
    b.signature_ = std::move(*sig);
    out = std::move(b);
    return std::nullopt;
}

std::optional<TrustFailure> VerifiedBundle::entry_for(std::string_view name, const ManifestEntry*& entry) const {
    entry = listed(name);
    if (!entry) return failure(TrustFault::file_unlisted, path_of(name), "not in the signed checksum list");
    return std::nullopt;
}

std::optional<TrustFailure> VerifiedBundle::compare(std::string_view name, const ManifestEntry& entry,
                                                    const Sha256& got) const {
    if (sodium_memcmp(got.data(), entry.digest.data(), got.size()) == 0) return std::nullopt;
    return failure(TrustFault::hash_mismatch, path_of(name),
                   "SHA-256 " + sha256_hex(got) + " differs from the signed " + sha256_hex(entry.digest));
}

std::optional<TrustFailure> VerifiedBundle::read_proven(std::string_view name, std::size_t limit,
                                                        std::string& bytes) const {
    bytes.clear();
    const ManifestEntry* entry = nullptr;
    if (auto f = entry_for(name, entry)) return f;
    std::string error;
    OwnedFd fd = open_usable_file(dir_.get(), entry->name, error);
    if (!fd) return failure(TrustFault::file_unusable, path_of(name), error);
    std::string data;
    if (!read_small_file(fd.get(), limit, data, error)) return failure(TrustFault::file_unusable, path_of(name), error);
    if (auto f = compare(name, *entry, sha256_of(data))) return f;
    bytes = std::move(data);
    return std::nullopt;
}

std::optional<TrustFailure> VerifiedBundle::prove(std::string_view name) const {
    const ManifestEntry* entry = nullptr;
    if (auto f = entry_for(name, entry)) return f;
    std::string error;
    OwnedFd fd = open_usable_file(dir_.get(), entry->name, error);
    if (!fd) return failure(TrustFault::file_unusable, path_of(name), error);
    Sha256 got{};
    if (!sha256_of_fd(fd.get(), got, error)) return failure(TrustFault::file_unusable, path_of(name), error);
    return compare(name, *entry, got);
}

}  // namespace trust
