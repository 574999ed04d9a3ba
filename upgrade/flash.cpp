// Flashing one adapter: picks the catalog entry to write and runs the EPROM
// tool twice on the adapter's PCI resource file, first with the option ROM
// image, then with the second image.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "catalog/image_file.h"
#include "inventory/versions.h"
#include "front/console.h"
#include "upgrade/upgrade.h"
#include "upgrade/write_shield.h"

namespace {

constexpr const char* kToolPath = "./nic_fw/zer1_azevi";
constexpr const char* kToolName = "zer1_azevi";
constexpr const char* kToolShown = "./nic_fw/zer1_azevi -S -d";
constexpr const char* kSysfsDevices = "/sys/bus/pci/devices/";
constexpr const char* kResourceFile = "/resource0";

// One tool run: the image switch and what the "Command Executed" line shows.
struct FlashRun {
    const char* write_switch;  // "-o" or "-b"
    const char* shown;         // "-w -o" or "-w -b"
    std::string image_path;
};

// Outcome of one tool run: 0 when it ended with status 0, otherwise a
// non-zero result and, for failures the tool did not report itself, a reason.
struct RunOutcome {
    int32_t status = 0;
    std::string reason;
};

void record_failure(RunState& st, const std::string& reason) {
    st.g_iFlag |= FLAG_FLASH_FAILED;
    log_event(st.log, TAG_ERROR, "Firmware Upgrade failed\n %s\n", reason.c_str());
}

// Runs the tool once without a shell and waits until that child has ended.
RunOutcome run_tool(const std::string& device_path, const FlashRun& run) {
    // Built before the fork: the child only prints and execs.
    std::vector<std::string> words = {kToolName, "-y", "-S", "-d", device_path, "-w", run.write_switch, run.image_path};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // Nothing buffered may be copied into the child and printed twice.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        const int err = errno;
        return {1, format_bounded(kMessageSize, "could not start %s (errno=%d)", kToolPath, err)};
    }
    if (pid == 0) {
        ignore_shielded_signals();
        std::printf("Command Executed: %s %s %s %s\n", kToolShown, device_path.c_str(), run.shown,
                    run.image_path.c_str());
        std::fflush(stdout);
        execv(kToolPath, argv.data());
        _exit(1);
    }

    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &status, 0);
        if (got == pid && (WIFEXITED(status) || WIFSIGNALED(status))) break;
        if (got < 0 && errno != EINTR) {
            const int err = errno;
            return {1, format_bounded(kMessageSize, "lost track of %s (errno=%d)", kToolPath, err)};
        }
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        return {128 + sig, format_bounded(kMessageSize, "%s ended by signal %d", kToolPath, sig)};
    }
    return {WEXITSTATUS(status), ""};
}

// Why an image cannot be handed to the tool, or nullopt when it can: the name
// must fit its path and name a readable, non-empty regular file inside the
// tool directory.
std::optional<std::string> image_problem(const OptText& name, const char* which, const std::string& bus) {
    if (!name) return format_bounded(kMessageSize, "no %s image name for %s", which, bus.c_str());
    if (name->find('\0') != std::string::npos)
        return format_bounded(kMessageSize, "%s image name for %s holds a NUL byte", which, bus.c_str());
    if (std::string(g_FwDir).size() + name->size() >= kImagePathSize)
        return format_bounded(kMessageSize, "%s image name for %s is longer than %zu characters", which, bus.c_str(),
                              kImagePathSize - 1 - std::string(g_FwDir).size());
    if (auto problem = check_image_file(g_FwDir, *name)) {
        // A name that leaves the tool directory is shown as the catalog has
        // it, a file that is not usable by the path the tool would get.
        const std::string shown = problem->fault == ImageFault::outside ? *name : g_FwDir + *name;
        return which + std::string(" image ") + shown + " for " + bus + " " + problem->reason;
    }
    return std::nullopt;
}

}  // namespace

int32_t do_update_firmware(RunState& st, uint32_t uNicIdx, FlashEntry entry) {
    if (uNicIdx >= st.g_ninfo.size()) return 0;
    nic_info& nic = st.g_ninfo[uNicIdx];
    if (!(nic.flags & NIC_SELECTED)) return 0;

    if (nic.fw_count() <= 0) {
        print_message(st, "Quitting......................as nothing found in repository\n");
        return 0;
    }

    std::size_t chosen = 0;
    if (entry == FlashEntry::Chosen) {
        // The entry with the highest version of the sorted version list.
        const std::optional<std::size_t> match = entry_to_flash(nic);
        if (!match) {
            print_message(st, "You have not entered the right Index for firmware version ....................\n");
            return 0;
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

    // Refuse, rather than cut or overflow, paths that do not fit; and never
    // write only half of an adapter because the second image is unknown.
    const std::string bus = nic.pbus_info.value_or("");
    if (!nic.pbus_info || nic.pbus_info->find('\0') != std::string::npos) {
        record_failure(st, "no PCI address for adapter " + std::to_string(uNicIdx + 1));
        return 1;
    }
    const std::string device_path = kSysfsDevices + bus + kResourceFile;
    if (device_path.size() >= kPathSize) {
        record_failure(st, format_bounded(kMessageSize, "device path of adapter %u is longer than %zu characters",
                                          uNicIdx + 1, kPathSize - 1));
        return 1;
    }
    const OptText& first_image = nic.fw[chosen].pxmlFwImage;
    // Both images come from the one entry written (the upgrade's chosen
    // entry, or the report row's entry in the deferred update): a second
    // image of another entry would pair two firmware versions on one adapter.
    const OptText& second_image = nic.fw[chosen].pxmlFwImage2;
    for (auto problem : {image_problem(first_image, "first", bus), image_problem(second_image, "second", bus)}) {
        if (problem) {
            record_failure(st, *problem);
            return 1;
        }
    }

    // From the first write until the outcome of the second is logged, the
    // usual stop signals are remembered instead of ending the run.
    const WriteShield shield;
    const FlashRun runs[] = {
        {"-o", "-w -o", g_FwDir + *first_image},
        {"-b", "-w -b", g_FwDir + *second_image},
    };
    for (const FlashRun& run : runs) {
        const RunOutcome outcome = run_tool(device_path, run);
        if (outcome.status != 0) {
            record_failure(st, outcome.reason);
            return outcome.status;
        }
        st.g_iFlag |= FLAG_FLASHED;
        print_msg(st, "Firmware Flashed:\tSUCCESS  for interface %s\n\n", bus.c_str());
        log_event(st.log, TAG_INFO, "MAC %-12s Upgrade SUCCESS\n", nic.pcurrent_mac.value_or("").c_str());
    }
    return 0;
}
