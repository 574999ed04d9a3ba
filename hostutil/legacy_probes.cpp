// Older probes: a shell command runner, the one-line data file of a tool and
// the running version pass over the adapter table.
#include "hostutil/legacy_probes.h"

#include <algorithm>
#include <cstdio>

#include "common/version.h"
#include "hostutil/host_utilities.h"
#include "common/process_runner.h"
#include "run/console.h"

namespace {

constexpr int32_t kNoShell = 255;
constexpr int32_t kSignalBase = 128;  // as the shell reports a command ended by a signal
constexpr int32_t kDataFileMissing = 2;

}  // namespace

int32_t do_command(const std::string& command) {
    std::printf("%s \n", command.c_str());
    ChildPlan plan;
    plan.path = "/bin/sh";
    plan.argv = {"sh", "-c", command};
    child_process shell(plan);
    const ChildEnd& end = shell.wait();
    switch (end.fate) {
    case ChildEnd::Fate::exited:
    case ChildEnd::Fate::exec_failed: return end.status;
    // A shell ended by a signal is no success.
    case ChildEnd::Fate::signalled: return kSignalBase + end.status;
    case ChildEnd::Fate::not_started:
    case ChildEnd::Fate::lost: break;
    }
    return kNoShell;
}

int32_t get_tool_info(RunState& st, const std::string& cmd, std::string& data, std::size_t datasize,
                      const std::string& dataFile, std::string_view /*delimiter*/) {
    data.clear();

    int32_t rc = do_command(cmd);
    if (rc != 0) {
        log_zavorara_event(st.log, TAG_ERROR, format_bounded(kPathSize, "command failed: %s\n", cmd.c_str()));
        return rc;
    }
    file_ptr_t f(std::fopen(dataFile.c_str(), "r"));
    if (!f) {
        log_zavorara_event(st.log, TAG_ERROR, format_bounded(kPathSize, "unable to open file %s\n", dataFile.c_str()));
        return kDataFileMissing;
    }

    // The first line, at most datasize - 1 characters, its line end included.
    for (std::size_t i = 0; i + 1 < datasize; ++i) {
        int c = std::getc(f.get());
        if (c == EOF) break;
        if (c == '\0') break;  // the text ends at a NUL byte
        data.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }

    // The first token: leading blanks stay, the first blank after the token
    // ends the text.
    std::size_t start = data.find_first_not_of(' ');
    if (start != std::string::npos) {
        std::size_t blank = data.find(' ', start);
        if (blank != std::string::npos) data.resize(blank);
    }
    return 0;
}

int32_t current_nic_fw(RunState& st) {
    const std::size_t count = std::min(static_cast<std::size_t>(std::max(st.g_nNics, 0)), st.g_ninfo.size());
    for (std::size_t i = 0; i < count; ++i) {
        nic_info& curnic = st.g_ninfo[i];
        // An adapter without a version text keeps its triple and stays unknown.
        if (!curnic.pfirmware_ver) continue;
        curnic.cur_rom = Version::parse(*curnic.pfirmware_ver);
        curnic.flags |= NIC_FW_KNOWN;
    }
    return 0;
}
