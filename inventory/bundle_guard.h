// The signed-bundle guarantee of a run. When the host trusts publisher keys
// (minisign public keys in /etc/qelvex/trusted-keys.d), nothing of the
// bundle is read, run or written unless the bundle's checksum list carries a
// good signature of one of them and the file's bytes are the listed ones:
// the catalog is proven before it is parsed (and the proven bytes parsed),
// the EPROM tool before each start (and the proven copy started), each
// image just before its write (and the proven copy put over its path for the
// tool). Any failure is an ERROR event naming the file and the reason, and
// ends the run with status 2 before anything more of the bundle is touched.
// Without trusted keys every function here leaves the run as it always was.
#pragma once

#include <string>
#include <vector>

#include "front/run_state.h"
#include "common/owned_fd.h"
#include "trust/pinned_files.h"

// Exit status of a run that refused the bundle.
inline constexpr int32_t kBundleRefusedStatus = 2;
// The bundle directory beneath the working directory, as events name it.
inline constexpr const char* kBundleDir = "nic_fw";

namespace trust {
struct TrustFailure;
}

// Logs the ERROR event of a refused bundle, says it on standard error and
// ends the run with kBundleRefusedStatus (throws RunStop).
[[noreturn]] void refuse_bundle(RunState& st, const trust::TrustFailure& failure);

// Loads the trusted keys and, when there is any, verifies the signature and
// logs the trusted comment. Done once per run; every mode calls it before it
// touches the bundle. Ends the run on failure.
void verify_bundle(RunState& st);

// True when the run checks the bundle (the host trusts a key).
bool bundle_checked(const RunState& st);

// The catalog's proven bytes; ends the run on failure. Signed runs only.
std::string proven_catalog(RunState& st);

// The EPROM tool, proven for one start: the descriptor to start (fexecve).
// Invalid without trusted keys. Ends the run on failure.
OwnedFd proven_tool(RunState& st);

// An image (name relative to nic_fw/), proven: its sealed copy. Invalid
// without trusted keys. Ends the run on failure.
OwnedFd proven_image(RunState& st, const std::string& name);
