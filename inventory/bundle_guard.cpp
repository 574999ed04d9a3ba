/*
 * Enforces the signed-bundle check of a run: verify_bundle loads the trusted keys once, opens and
 * verifies the bundle, and checks its freshness against the host's record, and only then keeps it
 * in st.bundle. Each proven_* function calls verify_bundle first and returns an empty result when
 * no key is trusted. Every failure passes through refuse_bundle, which logs the failure, prints it
 * and exits.
 */
#include "inventory/bundle_guard.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "catalog/catalog_entry.h"
#include "front/console.h"
#include "trust/accepted_bundles.h"
#include "trust/trusted_keys.h"
#include "trust/verified_bundle.h"

namespace {

constexpr const char* kToolName = "zer1_azevi";
// The largest catalog read: the limit of the catalog reader's input.
constexpr std::size_t kMaxCatalogBytes = trust::kMaxProvenFileBytes;

// Maps each freshness fault to its trust fault; the trailing return covers a value outside the
// listed enumerators.
trust::TrustFault fault_of(trust::FreshnessFault fault) {
    switch (fault) {
        case trust::FreshnessFault::metadata_missing: return trust::TrustFault::bundle_metadata_missing;
        case trust::FreshnessFault::expired: return trust::TrustFault::bundle_expired;
        case trust::FreshnessFault::issued_in_future: return trust::TrustFault::bundle_issued_in_future;
        case trust::FreshnessFault::rollback: return trust::TrustFault::bundle_rollback;
        case trust::FreshnessFault::serial_reused: return trust::TrustFault::bundle_serial_reused;
    }
    return trust::TrustFault::bundle_metadata_missing;
}

// The bundle's signed serial and expiry against the host's record: refuses
// a stale, replayed or rolled back bundle, records an accepted one.
trust::Acceptance accept_fresh_bundle(RunState& st, const trust::VerifiedBundle& bundle) {
    // The host's current time, in whole seconds, is what the bundle's signed metadata is judged
    // against.
    trust::Acceptance a = trust::accept_bundle(trust::kAcceptedBundlesPath, bundle.key_id(), bundle.trusted_comment(),
                                               bundle.list_sha256(), static_cast<int64_t>(std::time(nullptr)));
    // refuse_bundle never returns, so a refused bundle never reaches the record check below; the
    // refusal names the bundle's signature file.
    if (a.refused)
        refuse_bundle(st, trust::TrustFailure{fault_of(a.refused->fault), bundle.path_of(trust::kSignatureFileName), 0,
                                              a.refused->reason});
    // A host record that cannot be used also ends the run, even though the bundle itself passed.
    if (!a.record_error.empty())
        refuse_bundle(st, trust::TrustFailure{trust::TrustFault::record_unusable, trust::kAcceptedBundlesPath, 0,
                                              a.record_error});
    return a;
}

}  // namespace

void refuse_bundle(RunState& st, const trust::TrustFailure& failure) {
    const std::string text = failure.text();
    log_event(st.log, TAG_ERROR, "Bundle refused (%s): %s\n", trust::trust_fault_code(failure.fault), text.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "qelvex: bundle refused (%s): %s\n", trust::trust_fault_code(failure.fault), text.c_str());
    if (st.log.stream) std::fflush(st.log.stream);
    std::exit(kBundleRefusedStatus);
}


void verify_bundle(RunState& st) {
    // The flag is set before any check, so later calls return at once, including when no key is
    // trusted and st.bundle stays empty.
    if (st.bundle_verified) return;
    st.bundle_verified = true;
    const trust::TrustedKeys keys = trust::load_trusted_keys(trust::kTrustedKeysDir);
    // Without trusted keys st.bundle stays null, which makes bundle_checked false and every
    // proven_* call return an empty result.
    if (!keys.required) return;
    for (const trust::KeyFileProblem& p : keys.problems)
        log_event(st.log, TAG_WARNING, "Trusted key not usable: %s %s\n", p.path.c_str(), p.reason.c_str());
    auto bundle = std::make_shared<trust::VerifiedBundle>();
    if (auto failure = trust::VerifiedBundle::open(kBundleDir, keys.keys, *bundle)) refuse_bundle(st, *failure);
    const trust::Acceptance accepted = accept_fresh_bundle(st, *bundle);
    const std::string key = trust::key_id_text(bundle->key_id());
    log_event(st.log, TAG_INFO, "Bundle signature verified: key %s, trusted comment: %s\n", key.c_str(),
              bundle->trusted_comment().c_str());
    // first means the host had no accepted bundle recorded before; new_key means none was recorded
    // from this key before.
    if (accepted.first)
        log_event(st.log, TAG_INFO, "First bundle accepted on this host: key %s, serial %llu, expires %s; recorded in %s\n",
                  key.c_str(), static_cast<unsigned long long>(accepted.meta.serial),
                  accepted.meta.expires_text.c_str(), trust::kAcceptedBundlesPath);
    else if (accepted.new_key)
        log_event(st.log, TAG_INFO, "First bundle accepted from key %s on this host: serial %llu, expires %s\n",
                  key.c_str(), static_cast<unsigned long long>(accepted.meta.serial),
                  accepted.meta.expires_text.c_str());
    // st.bundle is set only after both the signature and freshness checks pass, so a non-null
    // bundle means both succeeded.
    st.bundle = std::move(bundle);
}

bool bundle_checked(const RunState& st) { return st.bundle != nullptr; }

std::string proven_catalog(RunState& st) {
    verify_bundle(st);
    std::string bytes;
    if (!st.bundle) return bytes;
    // Reading is capped at kMaxCatalogBytes; bytes that fail the proof end the run instead of
    // being returned.
    if (auto failure = st.bundle->read_proven(kCatalogFileName, kMaxCatalogBytes, bytes)) refuse_bundle(st, *failure);
    return bytes;
}

OwnedFd proven_tool(RunState& st) {
    verify_bundle(st);
    OwnedFd fd;
    if (!st.bundle) return fd;
    if (auto failure = st.bundle->open_proven(kToolName, fd)) refuse_bundle(st, *failure);
    return fd;
}

OwnedFd proven_image(RunState& st, const std::string& name) {
    verify_bundle(st);
    OwnedFd fd;
    if (!st.bundle) return fd;
    if (auto failure = st.bundle->open_proven(name, fd)) refuse_bundle(st, *failure);
    return fd;
}
