#include "signature_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string_view>
#include <vector>

#include "catalog/catalog_reader.h"
#include "catalog/catalog_trace.h"
#include "catalog/image_file.h"
#include "trust/accepted_bundles.h"
#include "trust/bundle_metadata.h"
#include "trust/file_hash.h"
#include "trust/minisign.h"
#include "trust/sha256sums.h"
#include "trust/trusted_keys.h"
#include "trust/verified_bundle.h"

namespace {

constexpr const char* kToolFileName = "zer1_azevi";

// The trusted comment (or a key file's path) as the text output shows it:
// printable ASCII kept, other bytes as \xNN. Both are bounded (by the
// signature format, by the longest path), so not cut.
std::string comment_shown(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

bool regular_file_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class SignatureCheck {
public:
    SignatureCheck(const std::string& dir, const SignatureCheckOptions& options, CheckResult& result)
        : dir_(dir),
          options_(options),
          result_(result),
          sig_path_(join_path(dir, trust::kSignatureFileName)),
          list_path_(join_path(dir, trust::kManifestFileName)) {}

    void run() {
        struct stat named {};
        if (options_.keys_named && lstat(options_.keys_dir.c_str(), &named) != 0) {
            result_.add(options_.keys_dir, 0, Severity::Error, "keys-missing",
                        shown(options_.keys_dir) + " does not exist: no key to check the signature with");
            return;
        }
        const trust::TrustedKeys keys = trust::load_trusted_keys(options_.keys_dir);
        for (const trust::KeyFileProblem& p : keys.problems)
            result_.add(p.path, 0, Severity::Error, "key-unusable",
                        shown(p.path) + " " + p.reason +
                            ": it trusts no publisher, yet qelvex still requires signed bundles");
        const bool required = keys.required || options_.require_signature;
        if (!required && !regular_file_exists(sig_path_)) return;  // an unsigned bundle on a host without keys

        dir_fd_.reset(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir_fd_) return;  // the catalog check reports the missing bundle

        std::string list_text;
        const bool list_read = read_list(list_text);
        if (required) check_signature_file(keys, list_read ? &list_text : nullptr);
        if (!list_read) return;

        trust::Manifest list;
        trust::ManifestError error;
        if (!trust::parse_manifest(list_text, list, error)) {
            result_.add(list_path_, error.line, Severity::Error, "manifest-malformed",
                        error.reason + ": qelvex refuses the whole bundle");
            return;
        }
        check_files(list);
    }

private:
    bool read_list(std::string& text) {
        std::string error;
        OwnedFd fd = trust::open_beneath(dir_fd_.get(), trust::kManifestFileName, error);
        if (fd && trust::read_small_file(fd.get(), trust::kMaxManifestBytes, text, error)) return true;
        result_.add(list_path_, 0, Severity::Error, "manifest-malformed",
                    "the checksum list " + error + ": qelvex refuses the whole bundle");
        return false;
    }

    void check_signature_file(const trust::TrustedKeys& keys, const std::string* list_text) {
        std::string error, text;
        OwnedFd fd = trust::open_beneath(dir_fd_.get(), trust::kSignatureFileName, error);
        if (!fd) {
            result_.add(sig_path_, 0, Severity::Error, "signature-missing",
                        "no signature: the file " + error + "; qelvex refuses the bundle");
            return;
        }
        if (!trust::read_small_file(fd.get(), trust::kMaxSignatureFileBytes, text, error)) {
            result_.add(sig_path_, 0, Severity::Error, "signature-bad",
                        "the signature file " + error + ": qelvex refuses the bundle");
            return;
        }
        std::optional<trust::Signature> sig = trust::parse_signature(text, error);
        if (!sig) {
            result_.add(sig_path_, 0, Severity::Error, "signature-bad",
                        "not a minisign signature: " + error + "; qelvex refuses the bundle");
            return;
        }
        if (!list_text) return;  // reported as manifest-malformed
        const std::string id = trust::key_id_text(sig->key_id);
        const trust::PublicKey* used = nullptr;
        switch (trust::verify_signature(*sig, *list_text, keys.keys, &used)) {
            case trust::SignatureVerdict::unknown_key:
                result_.add(sig_path_, 0, Severity::Error, "signature-unknown-key",
                            "signed by key " + id + ", which is not among the " + std::to_string(keys.keys.size()) +
                                " trusted keys of " + shown(options_.keys_dir) + ": qelvex refuses the bundle");
                return;
            case trust::SignatureVerdict::bad:
                result_.add(sig_path_, 0, Severity::Error, "signature-bad",
                            "the signature of trusted key " + id +
                                " does not verify: the checksum list or the trusted comment was changed; qelvex "
                                "refuses the bundle");
                return;
            case trust::SignatureVerdict::good: break;
        }
        const std::string key_file = keys.key_files[static_cast<std::size_t>(used - keys.keys.data())];
        Finding& ok = result_.add(sig_path_, 0, Severity::Info, "signature-ok",
                                  "good " + std::string(sig->prehashed ? "" : "legacy ") + "signature by key " + id +
                                      " (" + comment_shown(key_file) + "), trusted comment: " +
                                      comment_shown(sig->trusted_comment));
        ok.key_id = id;
        ok.trusted_comment = sig->trusted_comment;
        check_freshness(*sig, *list_text);
    }

    // The serial and expiry of a good signature, judged by qelvex's own
    // judgement against the record of accepted bundles.
    void check_freshness(const trust::Signature& sig, const std::string& list_text) {
        const bool host_record = options_.state_file.empty();
        const std::string path = host_record ? trust::kAcceptedBundlesPath : options_.state_file;
        trust::AcceptedBundles record;
        bool record_read = false;
        if (host_record && access(path.c_str(), R_OK) != 0 && errno == EACCES) {
            result_.add(path, 0, Severity::Info, "record-unread",
                        "cannot be read (" + std::string(std::strerror(EACCES)) +
                            "): rollback and reuse of serials not checked; run as root or give --state FILE");
        } else {
            std::string error;
            switch (trust::read_accepted_bundles(path, host_record, record, error)) {
                case trust::RecordRead::ok: record_read = true; break;
                case trust::RecordRead::missing:
                    if (!host_record)
                        result_.add(path, 0, Severity::Error, "record-unusable",
                                    "does not exist: rollback and reuse of serials cannot be checked");
                    break;
                case trust::RecordRead::unusable:
                    result_.add(path, 0, Severity::Error, "record-unusable",
                                error + ": qelvex refuses every signed bundle; " + trust::record_reset_hint(path));
                    break;
            }
        }
        const std::string id = trust::key_id_text(sig.key_id);
        const trust::AcceptedBundle* accepted = nullptr;
        if (record_read) {
            auto it = record.by_key.find(id);
            if (it != record.by_key.end()) accepted = &it->second;
        }
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        trust::BundleMetadata meta;
        const auto failure = trust::judge_freshness(sig.trusted_comment, trust::sha256_of(list_text), accepted, now, meta);
        if (meta.serial != 0) {
            Finding& f = result_.add(sig_path_, 0, Severity::Info, "bundle-metadata",
                                     "serial " + std::to_string(meta.serial) + ", issued " +
                                         (meta.issued_text.empty() ? std::string("(not given)")
                                                                   : comment_shown(meta.issued_text)) +
                                         ", expires " + comment_shown(meta.expires_text));
            f.serial = meta.serial;
            f.issued = meta.issued_text;
            f.expires = meta.expires_text;
        }
        if (failure) {
            result_.add(sig_path_, 0, Severity::Error, trust::freshness_fault_code(failure->fault),
                        comment_shown(failure->reason) + ": qelvex refuses the bundle");
            return;
        }
        if (meta.expires - now < trust::kExpiresSoonSeconds) {
            const int64_t left = meta.expires - now;
            result_.add(sig_path_, 0, Severity::Warning, "bundle-expires-soon",
                        "serial " + std::to_string(meta.serial) + " expires at " + meta.expires_text + ", in " +
                            std::to_string(left / 86400) + " days and " + std::to_string(left % 86400 / 3600) +
                            " hours: qelvex refuses it from then on; publish a newer bundle before");
        }
    }

    // The files qelvex uses: the catalog, the tool, and every image the
    // catalog names that qelvex could hand to the tool.
    std::vector<std::string> used_files() const {
        std::vector<std::string> names = {kCatalogFileName, kToolFileName};
        CatalogScan scan;
        if (!scan_catalog(join_path(dir_, kCatalogFileName), scan)) return names;
        for (const CatalogElement& e : scan.elements) {
            for (const CatalogAttribute& a : e.attributes) {
                const bool first = a.name == g_XMLFwImage1;
                if ((!first && a.name != g_XMLFwImage2) || !a.value) continue;
                if (check_image_name(*a.value)) continue;                          // image-outside
                if (first && a.value->find("n/a") != std::string::npos) continue;  // never flashed
                names.push_back(*a.value);
            }
        }
        return names;
    }

    void check_files(const trust::Manifest& list) {
        std::set<std::string> seen;
        // What qelvex uses, and every other listed file: the tool gets those
        // beside it.
        std::vector<std::string> names = used_files();
        for (const trust::ManifestEntry& e : list.entries) names.push_back(e.name);
        for (const std::string& name : names) {
            const std::string key = trust::normalized_bundle_name(name);
            if (key.empty() || !seen.insert(key).second) continue;
            const std::string path = join_path(dir_, name);
            const trust::ManifestEntry* entry = list.find(key);
            if (!entry) {
                result_.add(path, 0, Severity::Error, "file-unlisted",
                            "not in the checksum list " + shown(list_path_) +
                                ": qelvex refuses to read, run or flash it");
                continue;
            }
            std::string error;
            OwnedFd fd = trust::open_usable_file(dir_fd_.get(), key, error);
            trust::Sha256 got{};
            if (!fd || !trust::sha256_of_fd(fd.get(), got, error)) {
                result_.add(path, 0, Severity::Error, "file-unusable",
                            error + ": qelvex refuses to read, run or flash it");
                continue;
            }
            if (got != entry->digest) {
                result_.add(path, 0, Severity::Error, "hash-mismatch",
                            "SHA-256 " + trust::sha256_hex(got) + " differs from " + trust::sha256_hex(entry->digest) +
                                " listed at " + shown(list_path_) + ":" + std::to_string(entry->line) +
                                ": qelvex refuses to read, run or flash it");
            }
        }
    }

    std::string dir_;
    const SignatureCheckOptions& options_;
    CheckResult& result_;
    std::string sig_path_;
    std::string list_path_;
    OwnedFd dir_fd_;
};

}  // namespace

void check_signature(const std::string& dir, const SignatureCheckOptions& options, CheckResult& result) {
    SignatureCheck check(dir, options, result);
    check.run();
}
