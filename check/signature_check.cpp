/*
 * Checks a firmware bundle's signature, checksum list and file hashes the way qelvex reads them;
 * with --layout it checks a not-yet-signed bundle's files instead. SignatureCheck::run loads the
 * trusted keys and skips an unsigned bundle when nothing demands a signature. It then opens the
 * bundle directory once, and every later file open goes through that handle, dir_fd_. It reads the
 * signed list keeping every fault, and reports list faults, the signature verdict and freshness
 * against the accepted-bundles record. After that it hashes each used or listed file. Both paths
 * end in check_view_fit, and all findings go into the caller's CheckResult.
 */
#include "signature_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <map>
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
#include "trust/tool_view.h"
#include "trust/verified_bundle.h"
#include "trust/view_fit.h"

namespace {

// The tool's file; used_files always lists it beside the catalog, and check_view_fit counts it
// among the tool's bytes unless the catalog names it as an image.
constexpr const char* kToolFileName = "zer1_azevi";

// The trusted comment (or a key file's path) as the text output shows it:
// printable ASCII kept, other bytes as \xNN. Both are bounded (by the
// signature format, by the longest path), so not cut.
std::string comment_shown(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        // The backslash is escaped too, so the output stays unambiguous: "a\b" becomes "a\x5cb",
        // and a newline becomes "\x0a".
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            // Four characters of "\xNN" plus the terminating NUL.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// stat follows symlinks, so a symlink to a regular file counts as present; a directory of that
// name does not.
bool regular_file_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The files a start of the tool needs against the view's limit
// (trust/view_fit.h), from the sizes of the bundle's files (`sizes`, by
// normalized name; files missing there are reported elsewhere).
void check_view_fit(const std::string& dir, const std::vector<std::string>& files,
                    const std::map<std::string, uint64_t>& sizes, CheckResult& result) {
    // The catalog's image names, normalized. If the catalog cannot be read the set stays empty,
    // and every listed file but the catalog counts as the tool's.
    std::set<std::string> images;
    if (auto named = catalog_image_names(CatalogSource(join_path(dir, kCatalogFileName))))
        for (const std::string& i : *named) images.insert(trust::normalized_bundle_name(i));
    uint64_t tool_bytes = 0;
    std::size_t tool_files = 0;
    for (const std::string& name : files) {
        const std::string key = trust::normalized_bundle_name(name);
        // The catalog and the images are left out; every other listed file is a file the tool gets
        // beside it, summed in tool_bytes.
        if (key == kCatalogFileName || images.count(key)) continue;
        auto it = sizes.find(key);
        if (it == sizes.end()) continue;
        tool_bytes += trust::view_bytes_of(it->second);
        ++tool_files;
    }
    const std::string limit = std::to_string(trust::kMaxViewBytes);
    // If the tool's files alone do not fit, one bundle-wide error is reported and no image is
    // judged.
    if (std::string problem = trust::tool_files_fit_problem(tool_files, tool_bytes); !problem.empty()) {
        result.add(dir, 0, Severity::Error, "file-unusable", problem + "; qelvex refuses the bundle");
        return;
    }
    // Each image is judged together with the tool's bytes, as one start of the tool needs both:
    // with tool_bytes 3000 and an image of 5000, view_fit_problem judges the pair.
    for (const std::string& image : images) {
        auto it = sizes.find(image);
        if (it == sizes.end()) continue;
        if (std::string problem = trust::view_fit_problem(tool_bytes, it->second); !problem.empty())
            result.add(join_path(dir, image), 0, Severity::Error, "file-unusable",
                       problem + " (" + limit + " bytes: this image and " + std::to_string(tool_bytes) +
                           " bytes of the tool's files): qelvex refuses to flash it");
    }
}

class SignatureCheck {
public:
    // The signature and list paths are built once from dir and used in messages; options and
    // result are held by reference, so they must outlive the check.
    SignatureCheck(const std::string& dir, const SignatureCheckOptions& options, CheckResult& result)
        : dir_(dir),
          options_(options),
          result_(result),
          sig_path_(join_path(dir, trust::kSignatureFileName)),
          list_path_(join_path(dir, trust::kManifestFileName)) {}

    void run() {
        // --layout takes a path of its own and never looks at keys, signature or record.
        if (options_.layout) {
            check_layout();
            return;
        }
        struct stat named {};
        // A keys directory named on the command line that does not exist is its own error, and
        // nothing else is checked. lstat lets a dangling symlink count as existing; the default
        // directory's absence is left to load_trusted_keys.
        if (options_.keys_named && lstat(options_.keys_dir.c_str(), &named) != 0) {
            result_.add(options_.keys_dir, 0, Severity::Error, "keys-missing",
                        shown(options_.keys_dir) + " does not exist: no key to check the signature with");
            return;
        }
        const trust::TrustedKeys keys = trust::load_trusted_keys(options_.keys_dir);
        // Each unusable key file is an error, reported even when the bundle is unsigned.
        for (const trust::KeyFileProblem& p : keys.problems)
            result_.add(p.path, 0, Severity::Error, "key-unusable",
                        shown(p.path) + " " + p.reason +
                            ": it trusts no publisher, yet qelvex still requires signed bundles");
        const bool required = keys.required || options_.require_signature;
        // Without a demanded signature and without a signature file, nothing here applies. A
        // signature file that is present is still read, even with no keys.
        if (!required && !regular_file_exists(sig_path_)) return;  // an unsigned bundle on a host without keys

        dir_fd_.reset(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir_fd_) return;  // the catalog check reports the missing bundle

        // The reading qelvex does, going on past each fault.
        const trust::SignedList list =
            trust::read_signed_list(dir_fd_.get(), dir_, keys.keys, required, trust::VerifyMode::every_fault);
        // Reports only manifest_malformed faults; signature faults are worded in
        // check_signature_file. Along each path through run it is called at most once.
        auto add_list_faults = [&] {
            for (const trust::TrustFailure& f : list.faults)
                if (f.fault == trust::TrustFault::manifest_malformed)
                    result_.add(f.file, f.line, Severity::Error, "manifest-malformed",
                                f.reason + ": qelvex refuses the whole bundle");
        };
        // The list as a file first, then the signature, then the list's lines.
        if (!list.list_text) add_list_faults();
        // Signature findings are made only when a signature is required. An optional signature
        // file still gets its list and files checked.
        if (required) check_signature_file(keys, list);
        if (!list.list_text) return;
        if (!list.manifest) {
            add_list_faults();
            return;
        }
        check_files(*list.manifest);
    }

private:
    // The signature's faults as qelvex meets them, worded for the checker;
    // a good one shown with its key and comment, and judged for freshness.
    void check_signature_file(const trust::TrustedKeys& keys, const trust::SignedList& list) {
        for (const trust::TrustFailure& f : list.faults) {
            const char* code = trust::trust_fault_code(f.fault);
            switch (f.fault) {
                case trust::TrustFault::signature_missing:
                    result_.add(sig_path_, 0, Severity::Error, code, f.reason + "; qelvex refuses the bundle");
                    break;
                case trust::TrustFault::signature_bad:
                    // A bad verdict on a signature that was actually checked is worded by the
                    // verdict switch below, so it is not reported twice.
                    if (list.signature_checked) break;  // worded below
                    // The joint depends on the reason: a colon after reasons about a parsed
                    // signature, or about "the signature file ...", and a semicolon otherwise.
                    result_.add(sig_path_, 0, Severity::Error, code,
                                f.reason + (list.signature ? ": qelvex refuses the bundle"
                                                           : f.reason.rfind("the signature file ", 0) == 0
                                                                 ? ": qelvex refuses the bundle"
                                                                 : "; qelvex refuses the bundle"));
                    break;
                default: break;
            }
        }
        // Freshness and the good-signature finding need a checked signature; the faults above
        // cover the rest.
        if (!list.signature_checked) return;
        const trust::Signature& sig = *list.signature;
        const std::string id = trust::key_id_text(sig.key_id);
        switch (list.verdict) {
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
        // list.key is taken as an element of keys.keys, and its offset picks the key file at the
        // same index in key_files.
        const std::string key_file = keys.key_files[static_cast<std::size_t>(list.key - keys.keys.data())];
        // A signature that is not prehashed is called legacy. The returned Finding also gets the
        // key id and the raw comment for the JSON output.
        Finding& ok = result_.add(sig_path_, 0, Severity::Info, "signature-ok",
                                  "good " + std::string(sig.prehashed ? "" : "legacy ") + "signature by key " + id +
                                      " (" + comment_shown(key_file) + "), trusted comment: " +
                                      comment_shown(sig.trusted_comment));
        ok.key_id = id;
        ok.trusted_comment = sig.trusted_comment;
        check_freshness(sig, *list.list_text);
    }

    // The serial and expiry of a good signature, judged by qelvex's own
    // judgement against the record of accepted bundles.
    void check_freshness(const trust::Signature& sig, const std::string& list_text) {
        // The record comes from one of three places: none with --no-state, the host's record when
        // no --state was given, or the given file.
        const bool host_record = options_.state_file.empty();
        const std::string path = host_record ? trust::kAcceptedBundlesPath : options_.state_file;
        trust::AcceptedBundles record;
        if (options_.no_state) {
            // Judged as a host without a record would judge it.
        } else if (host_record) {
            // The host's record as a flashing run finds it: usable and
            // replaceable, or qelvex refuses every signed bundle.
            const trust::RecordProbe probe = trust::probe_record(path);
            // An unprobed host record, for example one this user cannot read, is only
            // informational, and the record stays empty for the judgement.
            if (probe.unprobed) {
                result_.add(path, 0, Severity::Info, "record-unread",
                            probe.error + ": rollback, reuse of serials and the record's usability not checked; "
                                          "run as root or give --state FILE");
            } else if (probe.read == trust::RecordRead::unusable) {
                result_.add(path, 0, Severity::Error, "record-unusable",
                            probe.error + ": qelvex refuses every signed bundle" +
                                (probe.resettable ? "; " + trust::record_reset_hint(path) : std::string()));
            }
            // The probed record is used even when unusable, so the serial and expiry findings
            // below are still made.
            record = probe.record;
        } else {
            std::string error;
            switch (trust::read_accepted_bundles(path, false, record, error)) {
                case trust::RecordRead::ok: break;
                case trust::RecordRead::missing:
                    // A record given with --state that does not exist is an error, unlike the
                    // host's record, where a missing file means a host that has accepted nothing.
                    result_.add(path, 0, Severity::Error, "record-unusable",
                                "does not exist: rollback and reuse of serials cannot be checked");
                    break;
                case trust::RecordRead::unusable:
                    result_.add(path, 0, Severity::Error, "record-unusable",
                                error + ": qelvex refuses every signed bundle; " + trust::record_reset_hint(path));
                    break;
            }
        }
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        // Judged with the SHA-256 of the list text and the current time, as a flashing run would
        // judge it.
        const trust::Judgement j = trust::judge_bundle(record, sig.key_id, sig.trusted_comment,
                                                       trust::sha256_of(list_text), now);
        const trust::BundleMetadata& meta = j.meta;
        const auto& failure = j.refused;
        // A serial of 0 is taken as no metadata, and no metadata finding is made.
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
        // A worked case: 200000 seconds left reads as 2 days (200000/86400) and 7 hours
        // (27200/3600). An already refused bundle returned above, so this only warns about one
        // still accepted.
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
        // The catalog and the tool are always listed; if the catalog cannot be scanned these two
        // are all.
        std::vector<std::string> names = {kCatalogFileName, kToolFileName};
        CatalogScan scan;
        if (!scan_catalog(join_path(dir_, kCatalogFileName), scan)) return names;
        for (const CatalogElement& e : scan.elements) {
            for (const CatalogAttribute& a : e.attributes) {
                const bool first = a.name == g_XMLFwImage1;
                if ((!first && a.name != g_XMLFwImage2) || !a.value) continue;
                // A name that check_image_name objects to is reported as image-outside by the
                // catalog check, so it is not judged here.
                if (check_image_name(*a.value)) continue;                          // image-outside
                // Only fwFile1 values containing "n/a" are skipped; an fwFile2 with "n/a" is still
                // used.
                if (first && a.value->find("n/a") != std::string::npos) continue;  // never flashed
                names.push_back(*a.value);
            }
        }
        return names;
    }

    void check_files(const trust::Manifest& list) {
        // seen deduplicates by normalized name, so a file named both by the catalog and by the
        // list is checked once.
        std::set<std::string> seen;
        std::map<std::string, uint64_t> sizes;
        // What qelvex uses, and every other listed file: the tool gets those
        // beside it.
        std::vector<std::string> names = used_files();
        for (const trust::ManifestEntry& e : list.entries) names.push_back(e.name);
        for (const std::string& name : names) {
            const std::string key = trust::normalized_bundle_name(name);
            if (key.empty() || !seen.insert(key).second) continue;
            const std::string path = join_path(dir_, name);
            const trust::ManifestEntry* entry = list.find(key);
            // A used or listed name with no list entry is refused, and it is neither opened nor
            // sized.
            if (!entry) {
                result_.add(path, 0, Severity::Error, "file-unlisted",
                            "not in the checksum list " + shown(list_path_) +
                                ": qelvex refuses to read, run or flash it");
                continue;
            }
            std::string error;
            OwnedFd fd = trust::open_usable_file(dir_fd_.get(), key, error);
            trust::Sha256 got{};
            struct stat st {};
            // The size is recorded as soon as the file opens and stats, even if hashing then
            // fails, so the view check still counts it.
            if (fd && fstat(fd.get(), &st) == 0) sizes[key] = static_cast<uint64_t>(st.st_size);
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
        // The view check sums only the files the list names; used names missing from the list were
        // reported as unlisted above.
        std::vector<std::string> listed;
        for (const trust::ManifestEntry& e : list.entries) listed.push_back(e.name);
        check_view_fit(dir_, listed, sizes, result_);
    }

    // A bundle about to be listed and signed: every file qelvex uses is
    // there and usable, and the files fit the tool's view, judged as for a
    // signed bundle over the files the list will hold.
    void check_layout() {
        dir_fd_.reset(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir_fd_) return;  // the catalog check reports the missing bundle
        std::map<std::string, uint64_t> sizes;
        std::set<std::string> seen;
        // Every used file must open; their normalized names go into seen so the directory walk
        // below does not report them a second time.
        for (const std::string& name : used_files()) {
            const std::string key = trust::normalized_bundle_name(name);
            if (key.empty() || !seen.insert(key).second) continue;
            std::string error;
            OwnedFd fd = trust::open_usable_file(dir_fd_.get(), key, error);
            if (!fd)
                result_.add(join_path(dir_, name), 0, Severity::Error, "file-unusable",
                            error + ": qelvex refuses to read, run or flash it");
        }
        std::vector<std::string> files;
        std::error_code ec;
        namespace fs = std::filesystem;
        // Walks the whole bundle tree; an iteration error ends the walk without a finding, leaving
        // the view check with the files seen so far.
        for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            // is_regular_file follows symlinks, so symlinks are excluded separately.
            if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            const std::string name = fs::relative(it->path(), dir_, ec).string();
            // The checksum list and its signature are left out of the files the list will hold.
            if (name == trust::kManifestFileName || name == trust::kSignatureFileName) continue;
            const std::string key = trust::normalized_bundle_name(name);
            std::string error;
            OwnedFd fd = trust::open_usable_file(dir_fd_.get(), key, error);
            struct stat st {};
            if (!fd || fstat(fd.get(), &st) != 0) {
                // A used file failing here was already reported by the first loop, so only the
                // others get a finding.
                if (!seen.count(key))
                    result_.add(join_path(dir_, name), 0, Severity::Error, "file-unusable",
                                error + ": qelvex refuses to read, run or flash it");
                continue;
            }
            sizes[key] = static_cast<uint64_t>(st.st_size);
            files.push_back(key);
        }
        check_view_fit(dir_, files, sizes, result_);
    }

    std::string dir_;
    const SignatureCheckOptions& options_;
    CheckResult& result_;
    std::string sig_path_;
    std::string list_path_;
    OwnedFd dir_fd_;
};

}  // namespace

// The options and the result are borrowed for the duration of run only.
void check_signature(const std::string& dir, const SignatureCheckOptions& options, CheckResult& result) {
    SignatureCheck check(dir, options, result);
    check.run();
}
