#include "inventory/bundle_guard.h"

#include <cstdio>
#include <cstdlib>

#include "catalog/catalog_entry.h"
#include "front/console.h"
#include "trust/trusted_keys.h"
#include "trust/verified_bundle.h"

namespace {

constexpr const char* kToolName = "zer1_azevi";
// The largest catalog read: the limit of the catalog reader's input.
constexpr std::size_t kMaxCatalogBytes = trust::kMaxProvenFileBytes;

}  // namespace

void refuse_bundle(RunState& st, const trust::TrustFailure& failure) {
    const std::string text = failure.text();
    log_event(st.log, TAG_ERROR, "Bundle refused (%s): %s\n", trust::trust_fault_code(failure.fault), text.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "qelvex: bundle refused (%s): %s\n", trust::trust_fault_code(failure.fault), text.c_str());
    if (st.log.stream) std::fflush(st.log.stream);
    throw RunStop{kBundleRefusedStatus,
                  std::string("bundle refused (") + trust::trust_fault_code(failure.fault) + "): " + text};
}


void verify_bundle(RunState& st) {
    if (st.bundle_verified) return;
    st.bundle_verified = true;
    const trust::TrustedKeys keys = trust::load_trusted_keys(trust::kTrustedKeysDir);
    if (!keys.required) return;
    for (const trust::KeyFileProblem& p : keys.problems)
        log_event(st.log, TAG_WARNING, "Trusted key not usable: %s %s\n", p.path.c_str(), p.reason.c_str());
    auto bundle = std::make_shared<trust::VerifiedBundle>();
    if (auto failure = trust::VerifiedBundle::open(kBundleDir, keys.keys, *bundle)) refuse_bundle(st, *failure);
    log_event(st.log, TAG_INFO, "Bundle signature verified: key %s, trusted comment: %s\n",
              trust::key_id_text(bundle->key_id()).c_str(), bundle->trusted_comment().c_str());
    st.bundle = std::move(bundle);
}

bool bundle_checked(const RunState& st) { return st.bundle != nullptr; }

std::string proven_catalog(RunState& st) {
    verify_bundle(st);
    std::string bytes;
    if (!st.bundle) return bytes;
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
