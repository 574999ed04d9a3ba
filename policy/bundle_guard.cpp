/*
 * Puts every use of the run's bundle behind one verification. verify_bundle loads the trusted
 * keys, opens and verifies the bundle, judges its freshness without writing anything, stores the
 * result in st.bundle.verified and then checks that the tool's files fit the view. Most later
 * entry points return at once unless st.bundle.checked(). The values in st.bundle (catalog,
 * tool_files, view, kept) are made on first use and reused for the rest of the run. Each failure
 * goes through refuse_bundle, which throws RunStop, so any line after a refuse call runs only when
 * nothing was refused.
 */
#include "policy/bundle_guard.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_set>

#include "catalog/catalog_entry.h"
#include "catalog/catalog_reader.h"
#include "catalog/image_file.h"
#include "records/history.h"
#include "records/tool_files.h"
#include "run/console.h"
#include "trust/accepted_bundles.h"
#include "trust/trusted_keys.h"
#include "trust/verified_bundle.h"
#include "trust/view_fit.h"

namespace {

// The largest catalog read: the limit of the catalog reader's input.
constexpr std::size_t kMaxCatalogBytes = trust::kMaxProvenFileBytes;

// A one-for-one mapping. The switch has no default, so the return after it only covers a value
// outside the listed enumerators.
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

// The refusal names the bundle's signature file, because the judged serial and expiry come from
// its trusted comment.
void refuse_fresh(RunState& st, const trust::VerifiedBundle& bundle, const trust::FreshnessFailure& refused) {
    refuse_bundle(st, trust::TrustFailure{fault_of(refused.fault), bundle.path_of(trust::kSignatureFileName), 0,
                                          refused.reason});
}

// A host record that cannot be probed, read or written refuses the bundle, and the refusal names
// the record's path.
void refuse_record(RunState& st, const std::string& error) {
    refuse_bundle(st, trust::TrustFailure{trust::TrustFault::record_unusable, trust::kAcceptedBundlesPath, 0, error});
}

// The bundle's signed serial and expiry against the host's record, and
// whether a flashing run could raise the record: read-only, in every mode.
void judge_fresh_bundle(RunState& st, const trust::VerifiedBundle& bundle) {
    // refuse_record throws, so the checks below run only after a probe that succeeded.
    const trust::RecordProbe probe = trust::probe_record(trust::kAcceptedBundlesPath);
    if (probe.unprobed) refuse_record(st, probe.error);
    // A resettable record gets the reset hint appended to its error. Any other unusable record is
    // refused with the bare error.
    if (probe.read == trust::RecordRead::unusable)
        refuse_record(st, probe.resettable ? probe.error + "; " + trust::record_reset_hint(trust::kAcceptedBundlesPath)
                                           : probe.error);
    // Judged against the current wall-clock time in seconds.
    const trust::Judgement j = trust::judge_bundle(probe.record, bundle.key_id(), bundle.trusted_comment(),
                                                   bundle.list_sha256(), static_cast<int64_t>(std::time(nullptr)));
    // A refusal throws before the next line, so st.bundle.judged is set only for a bundle that
    // passed; record_discovery reads it later.
    if (j.refused) refuse_fresh(st, bundle, *j.refused);
    st.bundle.judged = RunBundle::Judged{trust::key_id_text(bundle.key_id()), j.meta.serial, j.meta.expires_text};
}

// Declared here because judge_tool_files_fit needs it, while its definition follows
// proven_catalog, which it calls.
const std::vector<std::string>& tool_files(RunState& st);

// The files every start of the tool gets must fit its view, by the rule
// qelvex-check and qelvex-publish apply: refused here, before anything is
// probed, rather than at the first start. Files that cannot be listed or
// used are left to the flows, which refuse them by name.
void judge_tool_files_fit(RunState& st) {
    // bytes sums the view size of each file that could be opened and sized, and sized counts those
    // files. Both are passed to tool_files_fit_problem.
    uint64_t bytes = 0;
    std::size_t sized = 0;
    for (const std::string& name : tool_files(st)) {
        const trust::ManifestEntry* entry = st.bundle.verified->listed(name);
        std::string error;
        // A name missing from the checksum list, or a file that cannot be opened, gets an empty
        // fd. It adds nothing to either count.
        OwnedFd fd = entry ? trust::open_usable_file(st.bundle.verified->dir_fd(), entry->name, error) : OwnedFd();
        struct stat sb {};
        if (fd && fstat(fd.get(), &sb) == 0) {
            bytes += trust::view_bytes_of(static_cast<uint64_t>(sb.st_size));
            ++sized;
        }
    }
    // An empty problem means the files fit. Otherwise the whole bundle is refused, naming its
    // directory.
    if (std::string problem = trust::tool_files_fit_problem(sized, bytes); !problem.empty())
        refuse_bundle(st, trust::TrustFailure{trust::TrustFault::file_unusable, st.bundle.dir, 0, problem});
}

}  // namespace

// The same fault code and text go to the event log, to standard error and into the RunStop
// message.
void refuse_bundle(RunState& st, const trust::TrustFailure& failure) {
    const std::string text = failure.text();
    log_event(st.log, TAG_ERROR, "Bundle refused (%s): %s\n", trust::trust_fault_code(failure.fault), text.c_str());
    // stdout is flushed first, so the stderr line comes after any buffered output. The log is
    // flushed before the throw, so the ERROR event is written before the run unwinds.
    std::fflush(stdout);
    std::fprintf(stderr, "qelvex: bundle refused (%s): %s\n", trust::trust_fault_code(failure.fault), text.c_str());
    if (st.log.stream) std::fflush(st.log.stream);
    throw RunStop{kBundleRefusedStatus,
                  std::string("bundle refused (") + trust::trust_fault_code(failure.fault) + "): " + text};
}


void verify_bundle(RunState& st) {
    // looked_at is set first, so a second call returns at once whatever the first one did.
    if (st.bundle.looked_at) return;
    st.bundle.looked_at = true;
    const trust::TrustedKeys keys = trust::load_trusted_keys(trust::kTrustedKeysDir);
    // When the host asks for no keys, nothing is verified and the run goes on with an unverified
    // bundle.
    if (!keys.required) return;
    // A key file that cannot be used is only a warning while at least one other key is usable.
    for (const trust::KeyFileProblem& p : keys.problems)
        log_event(st.log, TAG_WARNING, "Trusted key not usable: %s %s\n", p.path.c_str(), p.reason.c_str());
    // Only the first key problem is quoted in the refusal. With no problems listed, the fallback
    // text is used instead.
    if (keys.keys.empty()) {
        // Keys were asked for and none is usable: every bundle is refused.
        const std::string why = keys.problems.empty() ? "yields no usable key"
                                                      : keys.problems.front().path + " " + keys.problems.front().reason;
        refuse_bundle(st, trust::TrustFailure{trust::TrustFault::signature_unknown_key, trust::kTrustedKeysDir, 0,
                                              "no trusted key is usable (" + why + "): every bundle is refused"});
    }
    auto bundle = std::make_shared<trust::VerifiedBundle>();
    // open returns a failure when it fails, and that failure is passed to refuse_bundle.
    if (auto failure = trust::VerifiedBundle::open(st.bundle.dir, keys.keys, *bundle)) refuse_bundle(st, *failure);
    // Freshness is judged before the bundle is stored, so st.bundle.verified only ever holds a
    // bundle that passed both checks.
    judge_fresh_bundle(st, *bundle);
    const std::string key = trust::key_id_text(bundle->key_id());
    log_event(st.log, TAG_INFO, "Bundle signature verified: key %s, trusted comment: %s\n", key.c_str(),
              bundle->trusted_comment().c_str());
    st.bundle.verified = std::move(bundle);
    // This must come after the store, because tool_files reads st.bundle.verified and the proven
    // catalog through it.
    judge_tool_files_fit(st);
}

void record_bundle_before_writes(RunState& st) {
    // Unsigned runs and second calls return at once.
    if (!st.bundle.checked() || st.bundle.recorded) return;
    const trust::VerifiedBundle& bundle = *st.bundle.verified;
    const trust::Acceptance a =
        trust::record_accepted_bundle(trust::kAcceptedBundlesPath, bundle.key_id(), bundle.trusted_comment(),
                                      bundle.list_sha256(), static_cast<int64_t>(std::time(nullptr)));
    // The judgement and the write are both checked before recorded is set, so a refusal at either
    // step leaves it false.
    if (a.judgement.refused) refuse_fresh(st, bundle, *a.judgement.refused);
    if (!a.record_error.empty()) refuse_record(st, a.record_error);
    st.bundle.recorded = true;
    const trust::Judgement& accepted = a.judgement;
    const std::string key = trust::key_id_text(bundle.key_id());
    // Only a first acceptance on the host, or the first acceptance from a key, is logged. A repeat
    // acceptance is silent.
    if (accepted.first)
        log_event(st.log, TAG_INFO, "First bundle accepted on this host: key %s, serial %llu, expires %s; recorded in %s\n",
                  key.c_str(), static_cast<unsigned long long>(accepted.meta.serial),
                  accepted.meta.expires_text.c_str(), trust::kAcceptedBundlesPath);
    else if (accepted.new_key)
        log_event(st.log, TAG_INFO, "First bundle accepted from key %s on this host: serial %llu, expires %s\n",
                  key.c_str(), static_cast<unsigned long long>(accepted.meta.serial),
                  accepted.meta.expires_text.c_str());
}

std::string catalog_path(const RunBundle& bundle) { return bundle.dir + "/" + kCatalogFileName; }

std::shared_ptr<const std::string> proven_catalog(RunState& st) {
    // Unsigned runs get an empty string, not a null pointer, so callers can always dereference the
    // result.
    if (!st.bundle.checked()) return std::make_shared<const std::string>();
    if (!st.bundle.catalog) {
        std::string bytes;
        // read_proven reads at most kMaxCatalogBytes, and its bytes must match the list. The bytes
        // are cached, so the catalog is read and hashed once.
        if (auto failure = st.bundle.verified->read_proven(kCatalogFileName, kMaxCatalogBytes, bytes))
            refuse_bundle(st, *failure);
        st.bundle.catalog = std::make_shared<const std::string>(std::move(bytes));
    }
    return st.bundle.catalog;
}

namespace {

// The listed files a start of the tool may need beside the tool: all but the
// catalog and the images the catalog names. Found once per run; a catalog
// that cannot be proven refuses the bundle (proven_catalog).
const std::vector<std::string>& tool_files(RunState& st) {
    if (!st.bundle.tool_files) {
        // When the catalog yields no image names, images_listed stays empty. Every listed file
        // except the tool and the catalog then counts as a tool file.
        const auto images = catalog_image_names(CatalogSource(catalog_path(st.bundle), proven_catalog(st)));
        // The listed files that the catalog names as images, each image name
        // looked up once among the listed ones: a catalog of many entries
        // beside a long list costs the sum of their sizes, not the product.
        std::unordered_set<std::string_view> images_listed;
        if (images) {
            std::unordered_set<std::string_view> listed;
            // The views point into the manifest's own names, which the verified bundle keeps alive
            // while the set is used.
            for (const trust::ManifestEntry& e : st.bundle.verified->manifest().entries) listed.insert(e.name);
            for (const std::string& i : *images)
                if (auto it = listed.find(trust::normalized_bundle_name(i)); it != listed.end())
                    images_listed.insert(*it);
        }
        auto files = std::make_shared<std::vector<std::string>>();
        // The tool comes first, then the other names in manifest order. Example: list {tool,
        // catalog, a.rom, lib.so} with catalog image a.rom gives {tool, lib.so}.
        files->push_back(kToolFileName);
        for (const trust::ManifestEntry& e : st.bundle.verified->manifest().entries) {
            if (e.name == kToolFileName || e.name == kCatalogFileName) continue;
            if (!images_listed.contains(e.name)) files->push_back(e.name);
        }
        st.bundle.tool_files = std::move(files);
    }
    return *st.bundle.tool_files;
}

std::string start_text(const std::string& image, const std::string& address) {
    // Example: image "a.rom" and address A give "<tool> was to start for a.rom of A". An empty
    // image gives "… the version query of A".
    return std::string(kToolFileName) + " was to start for " +
           (image.empty() ? "the version query of " : image + " of ") + address;
}

// The run's view of the bundle, made with the tool's files at its first use.
std::optional<trust::TrustFailure> run_view(RunState& st, const std::string& start, trust::ToolView*& out) {
    // A failed make is returned and not cached, so the next call tries again. `out` is set only on
    // success.
    if (!st.bundle.view) {
        auto view = std::make_shared<trust::ToolView>();
        if (auto failure = trust::ToolView::make(*st.bundle.verified, st.bundle.dir, tool_files(st), start, *view))
            return failure;
        st.bundle.view = std::move(view);
    }
    out = st.bundle.view.get();
    return std::nullopt;
}

// The names of `images` that pass the image checks.
std::vector<std::string> usable_images(const RunState& st, const std::vector<std::string>& images) {
    std::vector<std::string> out;
    // Keeps each name for which check_image_file reports nothing.
    for (const std::string& name : images)
        if (!check_image_file(st.bundle.prefix(), name)) out.push_back(name);
    return out;
}

}  // namespace

std::optional<trust::TrustFailure> prove_images(RunState& st, const std::vector<AdapterImages>& adapters) {
    if (!st.bundle.checked()) return std::nullopt;
    // Keyed by normalized name, so two spellings of one listed file are proven once.
    std::unordered_set<std::string> proven;  // as the checksum list names them
    for (const AdapterImages& adapter : adapters) {
        const std::vector<std::string> usable = usable_images(st, adapter.images);
        // An adapter with no usable image is skipped and does not become the first adapter.
        if (usable.empty()) continue;
        // Example: adapters A{x,y} and B{y,z}. x and y are held in the view, and only z is read
        // and hashed for B.
        if (proven.empty()) {
            // The images of the first adapter: proven into the view.
            trust::ToolView* view = nullptr;
            if (auto failure = run_view(st, start_text(usable.front(), adapter.address), view))
                return failure;
            if (auto failure = view->hold_images(*st.bundle.verified, usable)) return failure;
            for (const std::string& name : usable) proven.insert(trust::normalized_bundle_name(name));
            continue;
        }
        for (const std::string& name : usable) {
            const std::string key = trust::normalized_bundle_name(name);
            if (proven.contains(key)) continue;
            if (auto failure = st.bundle.verified->prove(name)) return failure;
            proven.insert(key);
        }
    }
    return std::nullopt;
}

std::optional<trust::TrustFailure> hold_adapter_images(RunState& st, const std::vector<std::string>& images,
                                                       const std::string& address) {
    if (!st.bundle.checked()) return std::nullopt;
    const std::vector<std::string> usable = usable_images(st, images);
    trust::ToolView* view = nullptr;
    // With no usable image, the view is named after the version query of the adapter.
    if (auto failure = run_view(st, start_text(usable.empty() ? "" : usable.front(), address), view)) return failure;
    return view->hold_images(*st.bundle.verified, usable);
}

std::optional<trust::TrustFailure> open_tool_start(RunState& st, const std::string& image, const std::string& address,
                                                   trust::ViewStart& out) {
    if (!st.bundle.checked()) return std::nullopt;
    // The same start text names the view when this start makes it, and names the start itself.
    const std::string start = start_text(image, address);
    trust::ToolView* view = nullptr;
    if (auto failure = run_view(st, start, view)) return failure;
    return view->open_start(*st.bundle.verified, start, out);
}

void keep_tool_files(RunState& st, const trust::ViewStart& start, const std::string& label) {
    if (!start) return;
    // The keeper is made at the first start that reached here, and shared by all later starts of
    // the run.
    if (!st.bundle.kept) st.bundle.kept = std::make_shared<ToolFileKeeper>(kHistoryDir);
    ToolFileKeeper& keeper = *st.bundle.kept;
    // The state is taken before keep, so the INFO and cut WARNING below are each logged only when
    // keep changes it, once per run. A failed keep is logged each time and the run goes on.
    const bool had_dir = !keeper.dir().empty();
    const bool was_cut = keeper.cut();
    if (const std::string error = keeper.keep(start.dir_fd(), st.bundle.dir, label); !error.empty())
        log_event(st.log, TAG_WARNING, "Files the tool wrote are not kept: %s\n", error.c_str());
    if (!had_dir && !keeper.dir().empty())
        log_event(st.log, TAG_INFO, "Files the tool wrote are kept in %s\n", keeper.dir().c_str());
    if (!was_cut && keeper.cut())
        log_event(st.log, TAG_WARNING, "Files the tool wrote are kept only up to %zu files and %zu bytes in %s\n",
                  kMaxKeptToolFiles, kMaxKeptToolBytes, keeper.dir().c_str());
}
