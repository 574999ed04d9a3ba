/*
 * Writes the host's run history. record_discovery appends one line for a run that only reports.
 * RunRecorder appends a start line in begin, one line per adapter, and an end line followed by a
 * sync in end. It marks a reboot as required once, either at the first adapter written or at end
 * when flashed() is above zero. A history failure never stops the run: it is kept in pending_
 * until the event log is open, then logged as a WARNING. The free record_* functions do nothing
 * without st.recorder, and the recorder's methods do nothing outside begin/end.
 */
#include "recording/run_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "common/owned_fd.h"
#include "records/tool_files.h"
#include "run/console.h"
#include "trust/file_hash.h"
#include "trust/verified_bundle.h"
#include "qelvex_version.h"

namespace {

// The newest version the adapter's catalog entries offer, component by component.
std::optional<std::string> newest_offered(const nic_info& nic) {
    // Compared with Version's >, so on a tie the first entry in catalog order wins. With no
    // entries, the result is empty.
    const FwEntry* best = nullptr;
    for (const FwEntry& e : nic.fw)
        if (!best || e.rom > best->rom) best = &e;
    if (!best) return std::nullopt;
    return best->rom.row();
}

// SHA-256 of an image of the tool directory, as it lies there now; nothing
// for a file that is not a regular file or cannot be read.
std::optional<std::string> image_sha256(const RunBundle& bundle, const std::string& name) {
    const std::string path = bundle.prefix() + name;
    // O_NONBLOCK keeps opening a FIFO from blocking; S_ISREG then rejects it.
    const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Never more than an image can hold (the largest file a bundle may use).
    if (static_cast<unsigned long long>(st.st_size) > trust::kMaxProvenFileBytes) return std::nullopt;
    trust::Sha256 digest{};
    std::string error;
    // A file that cannot be hashed gets no digest rather than failing the record.
    if (!trust::sha256_of_fd(fd.get(), digest, error)) return std::nullopt;
    return trust::sha256_hex(digest);
}

std::string address_of(const nic_info& nic) {
    // Preference order: bus info, then the PCI address text, then the interface name, then "".
    if (nic.pbus_info) return *nic.pbus_info;
    if (nic.pci_address) return nic.pci_address->text();
    return nic.pinterfacename.value_or("");
}

}  // namespace

void record_discovery(RunState& st, int32_t exit_status, const std::string& reason,
                      const std::filesystem::path& history) {
    DiscoveryRecord d;
    d.time = rfc3339_now();
    d.boot_id = read_boot_id();
    d.version = kQelvexVersion;
    std::error_code ec;
    d.cwd = std::filesystem::current_path(ec).string();
    d.exit_status = exit_status;
    // The report path is made absolute and normalized only for exit status 0. If it cannot be
    // resolved, no report is recorded.
    if (exit_status == 0) {
        const std::filesystem::path report = std::filesystem::absolute(st.options.report_path, ec);
        if (!ec) d.report = report.lexically_normal().string();
    } else {
        // Example: exit status 3 with no reason gives "ended with exit status 3".
        d.reason = reason.empty() ? "ended with exit status " + std::to_string(exit_status) : reason;
    }
    // Present only when verify_bundle judged a signed bundle.
    if (const auto& judged = st.bundle.judged) d.bundle = JudgedBundle{judged->key_id, judged->serial, judged->expires};
    HistoryAppender appender(history);
    std::string failed = appender.open();
    // Each step runs only if the one before succeeded. The first failure is logged only when the
    // event log is open, and otherwise dropped.
    if (failed.empty()) failed = appender.append(discovery_line(d));
    if (failed.empty()) failed = appender.sync();
    if (!failed.empty() && st.log.stream) log_event(st.log, TAG_WARNING, "Run history: %s\n", failed.c_str());
}

namespace {

// The places of the run modes in kRunModeNames.
enum RecordedMode : std::size_t { kInteractive, kAssumeYes, kSilent, kSilentForce, kUpdate, kSilentUpdate };
// Ties each enumerator to its name at compile time, so reordering or resizing kRunModeNames fails
// the build.
static_assert(std::string_view(kRunModeNames[kInteractive]) == "interactive" &&
              std::string_view(kRunModeNames[kAssumeYes]) == "assume-yes" &&
              std::string_view(kRunModeNames[kSilent]) == "silent" &&
              std::string_view(kRunModeNames[kSilentForce]) == "silent-force" &&
              std::string_view(kRunModeNames[kUpdate]) == "update" &&
              std::string_view(kRunModeNames[kSilentUpdate]) == "silent-update" &&
              kSilentUpdate + 1 == kRunModeNames.size());

}  // namespace

const char* run_mode_name(const RunOptions& options) {
    const bool silent = options.has(FLAG_SILENT);
    // Update runs take precedence, then silent, then assume-default. Example: silent and force in
    // an update run give "silent-update"; outside one they give "silent-force".
    if (run_mode(options) == RunMode::FromReport) return kRunModeNames[silent ? kSilentUpdate : kUpdate];
    if (silent) return kRunModeNames[options.has(FLAG_FORCE) ? kSilentForce : kSilent];
    if (options.has(FLAG_ASSUME_DEFAULT)) return kRunModeNames[kAssumeYes];
    return kRunModeNames[kInteractive];
}

RunRecorder::RunRecorder(std::filesystem::path history, std::filesystem::path reboot_dir)
    : history_(std::move(history)), reboot_dir_(std::move(reboot_dir)) {}

void RunRecorder::warn(RunState& st, const std::string& failure) {
    // An empty failure only flushes what is pending. Without an open log, failures wait in
    // pending_.
    if (!failure.empty()) pending_.push_back(failure);
    if (!st.log.stream) return;
    for (const std::string& f : pending_) log_event(st.log, TAG_WARNING, "Run history: %s\n", f.c_str());
    pending_.clear();
}

void RunRecorder::begin(RunState& st) {
    run_ = RunRecord{};
    run_.run_id = new_run_id();
    run_.start = rfc3339_now();
    run_.boot_id = read_boot_id();
    run_.mode = run_mode_name(st.options);
    run_.version = kQelvexVersion;
    std::error_code ec;
    run_.cwd = std::filesystem::current_path(ec).string();
    // begun_ is set before the history is opened, so adapter counts and end still run when opening
    // fails.
    begun_ = true;
    if (std::string failed = history_.open(); !failed.empty()) return warn(st, failed);
    warn(st, history_.append(run_start_line(run_)));
}

void RunRecorder::adapter(RunState& st, const nic_info& nic, AdapterResult result, const std::string& reason,
                          const std::optional<std::string>& offered, const std::optional<std::string>& chosen,
                          const AdapterOutcome* outcome) {
    if (!begun_) return;
    // Counts per result, indexed by the enum's value, for the end line.
    ++run_.adapters[static_cast<std::size_t>(result)];
    AdapterRecord a;
    a.run_id = run_.run_id;
    a.time = rfc3339_now();
    a.boot_id = run_.boot_id;
    a.address = address_of(nic);
    if (!nic.fw.empty() && nic.fw[0].pxmlName && !nic.fw[0].pxmlName->empty()) a.product = nic.fw[0].pxmlName;
    // The PCI ids are recorded only when the firmware is known or bus info exists.
    if (nic.flags & NIC_FW_KNOWN || nic.pbus_info) {
        a.vendor = PciIds::hex(nic.ids.vendor);
        a.device = PciIds::hex(nic.ids.device);
        a.subsystem_vendor = PciIds::hex(nic.ids.subsystem_vendor);
        a.subsystem_device = PciIds::hex(nic.ids.subsystem_device);
    }
    a.device_type = nic.dev_type;
    // A running version is recorded only for a probed adapter that has a firmware version or known
    // firmware.
    if (result != AdapterResult::NotProbed && (nic.pfirmware_ver || (nic.flags & NIC_FW_KNOWN)))
        a.running_version = nic.cur_rom.row();
    // The caller's offered version wins. Otherwise the newest the catalog offers is used.
    a.offered_version = offered ? offered : newest_offered(nic);
    const bool flash_outcome = result == AdapterResult::Flashed || result == AdapterResult::Failed;
    // Image details are recorded only for a flash result that names a chosen entry within nic.fw.
    if (flash_outcome && outcome && outcome->chosen && *outcome->chosen < nic.fw.size()) {
        const AdapterOutcome& note = *outcome;
        const FwEntry& e = nic.fw[*note.chosen];
        a.chosen_version = chosen ? chosen : std::optional<std::string>(e.rom.row());
        // Hashed only when the tool was handed them: then they passed the image
        // checks. With trusted keys, the hashes are those of the proven bytes
        // the tool got; an image it was not handed has none.
        for (const OptText& name : {e.pxmlFwImage, e.pxmlFwImage2}) {
            if (!name) continue;
            std::optional<std::string> digest;
            if (st.bundle.checked()) {
                // If the outcome lists the name twice, the last hash wins. A name it does not list
                // gets no digest.
                for (const auto& [image, hex] : note.image_sha256)
                    if (image == *name) digest = hex;
            } else if (!note.tool_status.empty()) {
                digest = image_sha256(st.bundle, *name);
            }
            a.images.push_back({*name, digest});
        }
        a.tool_status = note.tool_status;
    } else if (chosen) {
        a.chosen_version = chosen;
    }
    a.result = result;
    a.reason = reason;
    warn(st, history_.append(adapter_line(a)));
}

void RunRecorder::adapter_written(RunState& st) {
    // marked_ makes the reboot mark once per recorder, whether it comes from a written adapter or
    // from end.
    if (marked_) return;
    marked_ = true;
    warn(st, mark_reboot_required(reboot_dir_));
}

void RunRecorder::end(RunState& st, int32_t exit_status) {
    // begun_ is cleared at the end, so a second end does nothing.
    if (!begun_) return;
    run_.end = rfc3339_now();
    run_.exit_status = exit_status;
    if (st.bundle.kept && !st.bundle.kept->dir().empty()) run_.tool_files = st.bundle.kept->dir();
    warn(st, history_.append(run_end_line(run_)));
    if (flashed() > 0) adapter_written(st);
    warn(st, history_.sync());
    begun_ = false;
}

void record_adapter(RunState& st, const nic_info& nic, AdapterResult result, const std::string& reason,
                    const std::optional<std::string>& offered, const std::optional<std::string>& chosen) {
    // No outcome is passed, so such lines carry no chosen entry's images or tool status.
    if (st.recorder) st.recorder->adapter(st, nic, result, reason, offered, chosen, nullptr);
}

void record_flash_outcome(RunState& st, const nic_info& nic, const AdapterOutcome& outcome,
                          const std::string& skipped_reason, const std::optional<std::string>& offered,
                          const std::optional<std::string>& chosen) {
    if (!st.recorder) return;
    switch (outcome.result) {
    case AdapterOutcome::Result::Failed:
        st.recorder->adapter(st, nic, AdapterResult::Failed, outcome.reason, offered, chosen, &outcome);
        break;
    case AdapterOutcome::Result::Flashed:
        st.recorder->adapter(st, nic, AdapterResult::Flashed, "both images written", offered, chosen, &outcome);
        break;
    // An adapter that was not written is recorded as Skipped with the caller's reason and without
    // its outcome.
    case AdapterOutcome::Result::NotWritten:
        st.recorder->adapter(st, nic, AdapterResult::Skipped, skipped_reason, offered, chosen, nullptr);
        break;
    }
}

void record_unprobed(RunState& st) {
    // Only Dediv adapters whose firmware could not be established are recorded here.
    for (const nic_info& nic : st.g_ninfo)
        if (nic.dediv && !(nic.flags & NIC_FW_KNOWN))
            record_adapter(st, nic, AdapterResult::NotProbed, "its firmware version or device type could not be read");
}

void record_upgrade_outcome(RunState& st, const nic_info& nic, bool judged, const AdapterOutcome& outcome) {
    // Checked in order: not judged, selected, the operator said no, then nothing newer with a
    // default no.
    if (!judged) {
        record_adapter(st, nic, AdapterResult::Skipped, "not judged: the answer c ended the questions");
    } else if (nic.flags & NIC_SELECTED) {
        record_flash_outcome(st, nic, outcome, "selected, but no catalog entry to flash");
    } else if (!answers_yes_unasked(st.options)) {
        record_adapter(st, nic, AdapterResult::Declined, "the operator answered no");
    } else {
        record_adapter(st, nic, AdapterResult::Skipped, "not selected: no newer firmware, and the answer is no");
    }
}

void record_rest_stopped(RunState& st, std::size_t from, const std::string& reason, bool every_row) {
    for (std::size_t i = from; i < st.g_ninfo.size(); ++i) {
        const nic_info& nic = st.g_ninfo[i];
        // With every_row, each remaining adapter is recorded. Otherwise only those with known
        // firmware are recorded.
        if (every_row || (nic.flags & NIC_FW_KNOWN)) record_adapter(st, nic, AdapterResult::Stopped, reason);
    }
}

void record_stop_reason(RunState& st, const std::string& reason) {
    if (st.recorder) st.recorder->set_stop_reason(reason);
}

void note_adapter_written(RunState& st) {
    if (st.recorder) st.recorder->adapter_written(st);
}
