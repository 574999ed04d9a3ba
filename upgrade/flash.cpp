// Flashing one adapter: picks the catalog entry to write and runs the EPROM
// tool twice on the adapter's PCI resource file, first with the option ROM
// image, then with the second image.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "catalog/image_file.h"
#include "common/process_runner.h"
#include "inventory/adapter_plan.h"
#include "inventory/versions.h"
#include "run/console.h"
#include "run/run_lock.h"
#include "policy/bundle_guard.h"
#include "trust/tool_view.h"
#include "trust/verified_bundle.h"
#include "upgrade/flasher.h"
#include "recording/run_record.h"
#include "upgrade/upgrade.h"
#include "upgrade/write_shield.h"

namespace {

constexpr const char* kSysfsDevices = "/sys/bus/pci/devices/";
constexpr const char* kResourceFile = "/resource0";

// Result of a write that did not run or whose tool did not exit by itself,
// as a child whose exec fails ends.
constexpr int32_t kNotWritten = 1;
constexpr int32_t kSignalBase = 128;

// Logs an adapter that is not written because of a check before its first
// write.
AdapterOutcome& record_failure(RunState& st, AdapterOutcome& out, const std::string& reason) {
    st.g_iFlag |= FLAG_FLASH_FAILED;
    out.result = AdapterOutcome::Result::Failed;
    out.status = 1;
    out.reason = reason;
    log_event(st.log, TAG_ERROR, "Firmware Upgrade failed\n %s\n", reason.c_str());
    return out;
}

// Logs a failed write: the event "Firmware Upgrade failed" with an empty
// reason, then an event naming the adapter, the image and the reason.
AdapterOutcome& record_write_failure(RunState& st, AdapterOutcome& out, int32_t status, const std::string& bus,
                                     const std::string& image, const std::string& reason, bool first) {
    st.g_iFlag |= FLAG_FLASH_FAILED;
    out.result = AdapterOutcome::Result::Failed;
    out.status = status;
    out.reason = "write of " + image + " failed: " + reason + (first ? "; the second image was not written" : "");
    log_event(st.log, TAG_ERROR, "Firmware Upgrade failed\n %s\n", "");
    log_event(st.log, TAG_ERROR, "Firmware write of %s to %s failed: %s%s\n", image.c_str(), bus.c_str(),
              reason.c_str(), first ? "; the second image was not written" : "");
    return out;
}

// Runs the tool once without a shell and waits until it and everything it
// started have ended. The tool is checked just before: a tool that cannot
// run is not announced as run. It inherits the run lock, so that the lock
// stays held until it has ended even when qelvex is killed during the write.
// With trusted keys, `view` is the tool's view of the bundle, entered just
// before the exec (trust/tool_view.h); the command line is the same.
WriteResult run_tool(const RunBundle& bundle, const FlashWrite& run, const trust::ViewStart* view) {
    const std::string tool_path = bundle.tool();
    if (!view && access(tool_path.c_str(), X_OK) != 0) {
        const int err = errno;
        return {kNotWritten, format_bounded(kMessageSize, "%s could not be started: %s", kToolFileName, std::strerror(err))};
    }
    ChildPlan plan;
    plan.path = tool_path;
    plan.argv = {kToolFileName, "-y", "-S", "-d", run.device_path, "-w", run.write_switch, run.image_path};
    plan.inherit_fd = held_run_lock_fd();
    plan.ignore_stop_signals = true;
    plan.wait_descendants = true;
    plan.announce = format_bounded(kPathSize + 3 * kImagePathSize, "Command Executed: %s -S -d %s %s %s\n", tool_path.c_str(),
                                   run.device_path.c_str(), run.shown, run.image_path.c_str());
    plan.exec_failed_status = kNotWritten;
    if (view) plan.before_exec = [view] { return view->enter(); };
    child_process tool(plan);
    const ChildEnd& end = tool.wait();
    if (end.fate == ChildEnd::Fate::exec_failed && end.prepare_failed)
        return {kNotWritten, std::string(kToolFileName) + " could not be started: " +
                                 trust::ViewStart::enter_failure_text(end.error)};
    const std::string reason = std::string(kToolFileName) + " " + child_end_text(end);
    switch (end.fate) {
    case ChildEnd::Fate::exited: return {end.status, end.status == 0 ? "" : reason};
    case ChildEnd::Fate::signalled: return {kSignalBase + end.status, reason};
    case ChildEnd::Fate::exec_failed:
    case ChildEnd::Fate::not_started:
    case ChildEnd::Fate::lost: break;
    }
    return {kNotWritten, reason};
}

class ToolFlasher final : public Flasher {
public:
    WriteResult write(const RunBundle& bundle, const FlashWrite& write, const trust::ViewStart* view) override {
        return run_tool(bundle, write, view);
    }
};

// What identifies an image file: a file put in its place, or changed, after
// the check before the first write is not written.
struct ImageIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    bool operator==(const ImageIdentity& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

std::optional<ImageIdentity> identity_of(const std::string& path) {
    struct stat sb {};
    if (stat(path.c_str(), &sb) != 0) return std::nullopt;
    return ImageIdentity{sb.st_dev, sb.st_ino, sb.st_size, sb.st_mtim};
}

// Why the second image can no longer be written, checked again just before
// its write, or nullopt when it can.
std::optional<std::string> second_image_gone(const RunBundle& bundle, const std::string& name,
                                             const std::optional<ImageIdentity>& checked) {
    if (auto problem = check_image_file(bundle.prefix(), name)) return "the image " + problem->reason;
    if (!checked || !(identity_of(bundle.prefix() + name) == *checked)) return std::string("the image was replaced or changed since it was checked");
    return std::nullopt;
}

// Why an image cannot be handed to the tool, or nullopt when it can: the name
// must fit its path and name a readable, non-empty regular file inside the
// tool directory.
std::optional<std::string> image_problem(const RunBundle& bundle, const OptText& name, const char* which,
                                         const std::string& bus) {
    const std::string prefix = bundle.prefix();
    if (!name) return format_bounded(kMessageSize, "no %s image name for %s", which, bus.c_str());
    if (name->find('\0') != std::string::npos)
        return format_bounded(kMessageSize, "%s image name for %s holds a NUL byte", which, bus.c_str());
    if (prefix.size() + name->size() >= kImagePathSize)
        return format_bounded(kMessageSize, "%s image name for %s is longer than %zu characters", which, bus.c_str(),
                              kImagePathSize - 1 - prefix.size());
    if (auto problem = check_image_file(prefix, *name)) {
        // A name that leaves the tool directory is shown as the catalog has
        // it, a file that is not usable by the path the tool would get.
        const std::string shown = problem->fault == ImageFault::outside ? *name : prefix + *name;
        return which + std::string(" image ") + shown + " for " + bus + " " + problem->reason;
    }
    return std::nullopt;
}

}  // namespace

Flasher& tool_flasher() {
    static ToolFlasher flasher;
    return flasher;
}

AdapterOutcome do_update_firmware(RunState& st, uint32_t uNicIdx, const AdapterPlan& plan, FlashEntry entry,
                                  Flasher& flasher) {
    AdapterOutcome out;
    if (uNicIdx >= st.g_ninfo.size()) return out;
    nic_info& nic = st.g_ninfo[uNicIdx];
    if (!(nic.flags & NIC_SELECTED)) return out;

    if (nic.fw_count() <= 0) {
        print_message(st, "Quitting......................as nothing found in repository\n");
        return out;
    }

    std::size_t chosen = 0;
    if (entry == FlashEntry::Chosen) {
        // The entry with the highest version of the sorted version list.
        const std::optional<std::size_t> match = plan.chosen;
        if (!match) {
            print_message(st, "You have not entered the right Index for firmware version ....................\n");
            return out;
        }
        chosen = *match;

        if (!(st.g_iFlag & FLAG_NOTICE_SHOWN)) {
            st.g_iFlag |= FLAG_NOTICE_SHOWN;
            log_zavorara_event(st.log, TAG_INFO,
                               "\nThe Firmware Upgrade will take several minutes.  Please be patient.\n");
        }
        const std::string mac = nic.pcurrent_mac.value_or("");
        log_event(st.log, TAG_INFO, "\nSelecting %s MAC: %-12s \n", nic.fw[chosen].pxmlName.value_or("").c_str(),
                  mac.c_str());
        nic.pcurrent_mac = format_mac(mac);
    }
    out.chosen = chosen;

    // Refuse, rather than cut or overflow, paths that do not fit; and never
    // write only half of an adapter because the second image is unknown.
    const std::optional<PciAddress> address = PciAddress::parse(nic.pbus_info.value_or(""));
    if (!address) {
        return record_failure(st, out, "no PCI address for adapter " + std::to_string(uNicIdx + 1));
    }
    const std::string bus = address->text();
    // An address text is at most 16 characters: the path always fits kPathSize.
    const std::string device_path = kSysfsDevices + bus + kResourceFile;
    // Both images come from the one entry of the plan (the upgrade's chosen
    // entry, or the report row's entry in the deferred update): a second
    // image of another entry would pair two firmware versions on one adapter.
    const OptText& first_image = plan.first_image;
    const OptText& second_image = plan.second_image;
    for (auto problem : {image_problem(st.bundle, first_image, "first", bus),
                         image_problem(st.bundle, second_image, "second", bus)}) {
        if (problem) return record_failure(st, out, *problem);
    }

    // A refused bundle ends the run (RunStop, caught in main); the adapter
    // in hand is a failed one first, in the event log and the run history.
    try {
        // Unsigned, the second image is checked again by its path just
        // before its write. Signed, both images are copied into the run's
        // view of the bundle and proven there before the first write, and
        // both writes read those copies, whatever happens to the bundle.
        std::optional<ImageIdentity> second_identity;
        if (st.bundle.checked()) {
            if (auto failure = hold_adapter_images(st, {*first_image, *second_image}, bus)) refuse_bundle(st, *failure);
        } else {
            second_identity = identity_of(st.bundle.prefix() + *second_image);
        }
        // The host accepts the bundle for good only now, right before the
        // run's first write.
        record_bundle_before_writes(st);

        // From the first write until the outcome of the second is logged, the
        // usual stop signals are remembered instead of ending the run.
        const WriteShield shield;
        const FlashWrite runs[] = {
            {"-o", "-w -o", device_path, st.bundle.prefix() + *first_image},
            {"-b", "-w -b", device_path, st.bundle.prefix() + *second_image},
        };
        for (const FlashWrite& run : runs) {
            const bool first = &run == &runs[0];
            const std::string& image = first ? *first_image : *second_image;
            trust::ViewStart view;
            if (auto failure = open_tool_start(st, image, bus, view)) refuse_bundle(st, *failure);
            if (!first && !st.bundle.checked()) {
                if (auto gone = second_image_gone(st.bundle, *second_image, second_identity))
                    return record_write_failure(st, out, kNotWritten, bus, run.image_path, *gone, false);
            }
            if (const trust::ViewedFile* f = st.bundle.view ? st.bundle.view->file(image) : nullptr)
                out.image_sha256.push_back({image, trust::sha256_hex(f->digest)});
            const WriteResult outcome = flasher.write(st.bundle, run, view ? &view : nullptr);
            keep_tool_files(st, view, image + "-" + bus);
            out.tool_status.push_back(outcome.status);
            if (outcome.status != 0)
                return record_write_failure(st, out, outcome.status, bus, run.image_path, outcome.reason, first);
            st.g_iFlag |= FLAG_FLASHED;
            // Both images written: the host needs its reboot from now on,
            // whatever ends the run after this.
            if (!first) {
                out.result = AdapterOutcome::Result::Flashed;
                note_adapter_written(st);
            }
            print_msg(st, "Firmware Flashed:\tSUCCESS  for interface %s\n\n", bus.c_str());
            log_event(st.log, TAG_INFO, "MAC %-12s Upgrade SUCCESS\n", nic.pcurrent_mac.value_or("").c_str());
        }
    } catch (const RunStop& stop) {
        // Only a first write can have succeeded here: a failed write returns.
        const bool first_written = !out.tool_status.empty() && out.tool_status[0] == 0;
        const char* written = first_written ? "; the first image was written, the second was not" : "; nothing was written";
        record_failure(st, out, stop.reason + written);
        record_flash_outcome(st, nic, out, "");
        throw;
    }
    return out;
}
