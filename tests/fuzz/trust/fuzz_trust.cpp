// Fuzz target: the checksum list, minisign public key and signature parsers,
// signature verification, and the signed metadata of a trusted comment
// (serial, expiry, issue time) with the judgement of a bundle. The input is a key or signature file, a NUL
// byte, then the message it signs (a checksum list); without a NUL byte the
// whole input is all three. The seeds hold real signatures by kSeedKey.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_input.h"
#include "trust/bundle_metadata.h"
#include "trust/minisign.h"
#include "trust/sha256sums.h"

namespace {

// The public key of the seeds' signatures (made once with minisign -G).
constexpr std::string_view kSeedKey =
    "untrusted comment: minisign public key 2A1257E656DB089C\n"
    "RWScCNtW5lcSKlxqGoFsdTSs6zB4/aFm8oqObUFm5jyp6zTr8frysJir\n";

void check_manifest(std::string_view text) {
    trust::Manifest m;
    trust::ManifestError e;
    if (!trust::parse_manifest(text, m, e)) {
        FUZZ_CHECK(m.entries.empty());
        FUZZ_CHECK(!e.reason.empty());
        FUZZ_CHECK(e.line >= 0 && static_cast<std::size_t>(e.line) <= trust::kMaxManifestLines + 1);
        return;
    }
    FUZZ_CHECK(text.size() <= trust::kMaxManifestBytes);
    FUZZ_CHECK(m.entries.size() <= trust::kMaxManifestLines);
    std::set<std::string> names;
    for (const trust::ManifestEntry& entry : m.entries) {
        // Every name is in its one form, beneath the bundle, and found again.
        FUZZ_CHECK(!entry.name.empty() && entry.name.front() != '/');
        FUZZ_CHECK(trust::normalized_bundle_name(entry.name) == entry.name);
        FUZZ_CHECK(entry.name != ".." && entry.name.rfind("../", 0) != 0 && entry.name.find("/../") == std::string::npos &&
                   (entry.name.size() < 3 || entry.name.compare(entry.name.size() - 3, 3, "/..") != 0));
        FUZZ_CHECK(names.insert(entry.name).second);
        FUZZ_CHECK(m.find(entry.name) == &entry);
        FUZZ_CHECK(trust::sha256_hex(entry.digest).size() == 64);
    }
}

// The trusted comment's words: whatever is accepted is in range and reads
// back the same; the judgement against a record at serial 5 is consistent.
void check_metadata(std::string_view comment) {
    std::string error;
    const auto meta = trust::parse_bundle_metadata(comment, error);
    if (!meta) {
        FUZZ_CHECK(!error.empty());
    } else {
        FUZZ_CHECK(meta->serial >= 1 && meta->serial <= trust::kMaxBundleSerial);
        FUZZ_CHECK(trust::parse_rfc3339(meta->expires_text, true) == meta->expires);
        FUZZ_CHECK(meta->issued_text.empty() == !meta->issued);
        if (meta->issued) FUZZ_CHECK(trust::parse_rfc3339(meta->issued_text, false) == meta->issued);
    }
    constexpr int64_t kNow = 1765584000;  // 2025-12-13T00:00:00Z
    const trust::AcceptedBundle accepted{5, trust::Sha256{}, "2099-12-31T00:00:00Z", ""};
    trust::BundleMetadata judged;
    const auto failure = trust::judge_freshness(comment, trust::Sha256{}, &accepted, kNow, judged);
    FUZZ_CHECK(!failure == (meta && meta->expires > kNow &&
                            (!meta->issued || *meta->issued <= kNow + trust::kMaxIssuedAheadSeconds) &&
                            meta->serial >= 5));
    if (failure) FUZZ_CHECK(!failure->reason.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const trust::PublicKey seed_key = [] {
        std::string error;
        return *trust::parse_public_key(kSeedKey, error);
    }();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view head = input.substr(0, nul);
    const std::string_view message = nul == std::string_view::npos ? input : input.substr(nul + 1);

    std::string error;
    if (auto key = trust::parse_public_key(head, error)) {
        FUZZ_CHECK(trust::key_id_text(key->id).size() == 16);
    } else {
        FUZZ_CHECK(!error.empty());
    }

    error.clear();
    if (auto sig = trust::parse_signature(head, error)) {
        FUZZ_CHECK(sig->trusted_comment.size() <= trust::kMaxTrustedCommentBytes);
        FUZZ_CHECK(sig->trusted_comment.find('\n') == std::string::npos);
        const trust::PublicKey* used = nullptr;
        const trust::SignatureVerdict verdict = trust::verify_signature(*sig, message, {seed_key}, &used);
        FUZZ_CHECK((verdict == trust::SignatureVerdict::unknown_key) == (used == nullptr));
        FUZZ_CHECK(verdict == trust::SignatureVerdict::unknown_key || sig->key_id == seed_key.id);
        check_metadata(sig->trusted_comment);
    } else {
        FUZZ_CHECK(!error.empty());
    }

    if (head.size() <= trust::kMaxTrustedCommentBytes) check_metadata(head);
    check_manifest(message);
    if (nul != std::string_view::npos) check_manifest(input);
    return 0;
}
