// The signed-bundle guarantee of a run. When the host trusts publisher keys
// (minisign public keys in /etc/qelvex/trusted-keys.d), nothing of the
// bundle is read, run or written unless the bundle's checksum list carries a
// good signature of one of them and the file's bytes are the listed ones:
// the catalog is proven before it is parsed (and the proven bytes parsed),
// every image a run may write before its first write. The tool's files are
// copied into the run's view of the bundle (trust/tool_view.h) while they
// are proven, once per run, and both images of an adapter before its first
// write: every start of the tool runs there, where nothing another process
// does to the bundle reaches it. Any failure is an ERROR event naming the
// file and the reason, and ends the run with status 2 before anything more
// of the bundle is touched.
// Without trusted keys every function here leaves the run as it always was.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run/run_state.h"
#include "common/owned_fd.h"
#include "trust/tool_view.h"
#include "trust/verified_bundle.h"

// Exit status of a run that refused the bundle.
inline constexpr int32_t kBundleRefusedStatus = 2;

// Logs the ERROR event of a refused bundle, says it on standard error and
// ends the run with kBundleRefusedStatus (throws RunStop).
[[noreturn]] void refuse_bundle(RunState& st, const trust::TrustFailure& failure);

// Makes the run's bundle value (st.bundle): loads the trusted keys and, when
// there is any, verifies the signature, judges the signed serial and expiry
// against the host's record of accepted bundles and whether a flashing run
// could raise it (read-only: nothing is recorded here), logs the trusted
// comment, and judges the files every start of the tool gets against the
// view's limit (trust/view_fit.h). Called
// once per run, by each mode as it begins, right after the event log is
// opened and before anything of the bundle is touched; the functions below
// and every flow use the value it made. Ends the run on failure.
void verify_bundle(RunState& st);

// Records the run's bundle as accepted by this host (trust/accepted_bundles.h)
// right before the run's first write, once per run: judged again under the
// record's lock, and the record raised. A bundle refused then, or a record
// that cannot be written, ends the run (status 2) before anything is
// written. Only a flashing run calls it; without trusted keys it does
// nothing.
void record_bundle_before_writes(RunState& st);

// The catalog's path as events name it: "nic_fw/NICFWData.xml".
std::string catalog_path(const RunBundle& bundle);

// The catalog's proven bytes, read and hashed once per run; ends the run
// on failure. Signed runs only.
std::shared_ptr<const std::string> proven_catalog(RunState& st);

// The images (names relative to nic_fw/) an adapter would be written with.
struct AdapterImages {
    std::string address;
    std::vector<std::string> images;
};

// Proves every image a run may write, before its first write: `adapters`
// holds each adapter the run may write, in the order it writes them. The first adapter's images are proven
// as they are copied into the run's view of the bundle, where its writes
// will read them; every other image is read and hashed once, however many
// adapters share it. A name that does not pass the image checks
// (catalog/image_file.h) is left to the flashing step, which fails that
// adapter alone. Signed runs only.
std::optional<trust::TrustFailure> prove_images(RunState& st, const std::vector<AdapterImages>& adapters);

// Before the first write of the adapter at `address`: puts both its images
// in the run's view, in place of those of the adapter before (an image the
// view holds already is kept, not read again). From then on, nothing done
// to the bundle changes what either write of the adapter reads. Signed runs
// only.
std::optional<trust::TrustFailure> hold_adapter_images(RunState& st, const std::vector<std::string>& images,
                                                       const std::string& address);

// One start of the EPROM tool in the run's view of the bundle: the tool and
// every other listed file that is not an image of the catalog (what the
// tool may need beside it), copied and proven once per run, and the images
// held. `image` names the start's image ("" for the version query). Signed
// runs only. A view that cannot be made names the start it stopped: the
// image or the version query, and the adapter at `address`.
std::optional<trust::TrustFailure> open_tool_start(RunState& st, const std::string& image, const std::string& address,
                                                   trust::ViewStart& out);

// After a start of the tool in the run's view has ended: keeps what it left
// in its working directory (records/tool_files.h). The first start that
// left a file names the run's directory in an INFO event; a directory that
// cannot be used is a WARNING event, once, and the run goes on. `label`
// names the start ("zaz_1_4_0.rom-0000:81:00.0").
void keep_tool_files(RunState& st, const trust::ViewStart& start, const std::string& label);
