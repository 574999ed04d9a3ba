/*
 * Opens a bundle directory and proves its files against the signed checksum list. read_signed_list
 * reads the signature and the list through the directory descriptor, checks the signature against
 * the given keys and parses the list. In first_fault mode it stops at the first fault; in
 * every_fault mode it collects faults as it goes. VerifiedBundle::open accepts a bundle only when
 * none are found, and keeps the parsed list, the list's SHA-256 and the signature. read_proven and
 * prove look a name up in that list, open it beneath the directory, hash it and compare the digest
 * in constant time.
 */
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

// A line of 0 means the whole file, so text() omits the number.
TrustFailure failure(TrustFault fault, std::string file, std::string reason, long line = 0) {
    return TrustFailure{fault, std::move(file), line, std::move(reason)};
}

}  // namespace

// The size is judged only once, when the file is opened. A size of exactly kMaxProvenFileBytes
// passes and one byte more fails, and readers still have to bound what they read in case the file
// grows.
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

// Produces for example "bundle/SHA256SUMS:12: reason", or "bundle/a.bin: reason" when the line is
// 0.
std::string TrustFailure::text() const {
    return file + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + reason;
}

// Used for messages only: "bundle" and "bundle/" both give "bundle/a". An empty directory path
// gives the name alone.
std::string VerifiedBundle::path_of(std::string_view name) const {
    std::string out = dir_path_;
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(name);
    return out;
}

namespace {

// Builds the same path as path_of, but from a plain string, for use before any VerifiedBundle
// exists.
std::string joined(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(name);
    return out;
}

}  // namespace

// With check_signature false, no signature is read or verified, and the list is only read and
// parsed.
SignedList read_signed_list(int dir_fd, const std::string& dir, const std::vector<PublicKey>& keys,
                            bool check_signature, VerifyMode mode) {
    SignedList r;
    const bool every = mode == VerifyMode::every_fault;
    const std::string sig_path = joined(dir, kSignatureFileName);
    const std::string list_path = joined(dir, kManifestFileName);
    // In first_fault mode this returns true and the caller returns at once; in every_fault mode it
    // records the fault and reading goes on.
    auto fault = [&](TrustFault f, const std::string& file, std::string reason, long line = 0) {
        r.faults.push_back(failure(f, file, std::move(reason), line));
        return !every;  // true: stop here
    };
    std::string error, sig_text;
    if (check_signature) {
        OwnedFd sig_fd = open_beneath(dir_fd, kSignatureFileName, error);
        if (!sig_fd) {
            if (fault(TrustFault::signature_missing, sig_path, "no signature: the file " + error)) return r;
        } else if (!read_small_file(sig_fd.get(), kMaxSignatureFileBytes, sig_text, error)) {
            if (fault(TrustFault::signature_bad, sig_path, "the signature file " + error)) return r;
        } else {
            r.signature = parse_signature(sig_text, error);
            if (!r.signature && fault(TrustFault::signature_bad, sig_path, "not a minisign signature: " + error))
                return r;
        }
    }
    // A list that is missing or unreadable stops in both modes, since nothing after this step can
    // run without its text.
    std::string list_text;
    OwnedFd list_fd = open_beneath(dir_fd, kManifestFileName, error);
    if (!list_fd || !read_small_file(list_fd.get(), kMaxManifestBytes, list_text, error)) {
        fault(TrustFault::manifest_malformed, list_path, "the checksum list " + error);
        return r;
    }
    // The text is kept before the signature is checked, so an every_fault caller still has it when
    // the signature fails.
    r.list_text = list_text;
    if (r.signature) {
        // The signature is verified over exactly the bytes that will be parsed, and the key that
        // matched is stored in r.key.
        r.verdict = verify_signature(*r.signature, list_text, keys, &r.key);
        r.signature_checked = true;
        switch (r.verdict) {
            case SignatureVerdict::good: break;
            case SignatureVerdict::unknown_key:
                if (fault(TrustFault::signature_unknown_key, sig_path,
                          "signed by key " + key_id_text(r.signature->key_id) + ", which is not trusted"))
                    return r;
                break;
            case SignatureVerdict::bad:
                if (fault(TrustFault::signature_bad, sig_path,
                          "the signature of key " + key_id_text(r.signature->key_id) +
                              " does not verify: the checksum list or the trusted comment was changed"))
                    return r;
                break;
        }
    }
    Manifest manifest;
    ManifestError list_error;
    // A parse error also stops in both modes, and it carries the parser's line number.
    if (!parse_manifest(list_text, manifest, list_error)) {
        fault(TrustFault::manifest_malformed, list_path, list_error.reason, list_error.line);
        return r;
    }
    r.manifest = std::move(manifest);
    return r;
}

// A directory that cannot be opened is reported as signature_missing against the signature path.
std::optional<TrustFailure> VerifiedBundle::open(const std::string& dir, const std::vector<PublicKey>& keys,
                                                 VerifiedBundle& out) {
    VerifiedBundle b;
    b.dir_path_ = dir;
    b.dir_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!b.dir_)
        return failure(TrustFault::signature_missing, b.path_of(kSignatureFileName),
                       std::string("the bundle directory cannot be opened (") + std::strerror(errno) + ")");
    // In first_fault mode with the signature checked, an empty fault list means the signature was
    // read and parsed, the verdict was good and the list was parsed. That is why the three
    // optionals below all hold values.
    SignedList list = read_signed_list(b.dir_.get(), dir, keys, true, VerifyMode::first_fault);
    if (!list.faults.empty()) return list.faults.front();
    b.manifest_ = std::move(*list.manifest);
    b.list_sha256_ = sha256_of(*list.list_text);
    b.signature_ = std::move(*list.signature);
    out = std::move(b);
    return std::nullopt;
}

// Sets `entry` to null and fails as file_unlisted when the name has no signed entry.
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

// `bytes` is cleared first and receives data only after the hash matches, so on any failure it is
// empty. `limit` caps how much is read. The file is opened by its listed name, while messages use
// the name as given.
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

// Hashes the file straight from its descriptor without keeping the bytes, and returns the
// comparison's result.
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
