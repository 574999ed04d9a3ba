// Judging one adapter: shows its running and available firmware, decides
// whether the catalog holds a newer version and asks whether to flash.
#include <cstdint>
#include <string>

#include "policy/bundle_guard.h"
#include "inventory/versions.h"
#include "run/console.h"
#include "upgrade/upgrade.h"

namespace {

// A silent run rewrites current adapters once anything happened: it passes
// over an adapter that already runs the newest firmware only while the run
// has no outcome at all. Once an adapter was handed to the flashing step
// (the patience notice shown), written, or failed, every current adapter
// that follows goes to the question, which the silent run answers yes.
bool silent_run_skips_current_adapter(const RunState& st) {
    const bool anything_happened = st.g_iFlag != 0;
    return skips_current_adapters(st.options) && !anything_happened;
}

}  // namespace

int32_t is_FW_needed(RunState& st, uint32_t uNicIdx, bool* skipped_current) {
    const nic_info& nic = st.g_ninfo[uNicIdx];
    const std::string prompt = fw_version_message("", uNicIdx);
    const std::string bus = nic.pbus_info.value_or("");

    // Sorted by the version sort key.
    const VersionList versions = build_version_list(nic);

    bool newer = false;
    for (const FwEntry& e : nic.fw) {
        if (is_newer_version(e, nic)) {
            print_msg(st,
                      "Repository has New firmware version for interface %s.................Please flash the newer "
                      "version\n",
                      bus.c_str());
            newer = true;
            break;
        }
    }

    print_msg(st, "\nCurrent Firmware Version is %s on %s \n", nic.cur_rom.row().c_str(), bus.c_str());

    if (nic.fw_count() > 0) {
        print_msg(st, "Repository has %d firmware available\n", nic.fw_count());
        for (std::size_t i = 0; i < versions.rows.size(); ++i)
            print_msg(st, "[%d] Image Version  %s\n", static_cast<int>(i + 1), versions.rows[i].c_str());
        print_message(st, "\n");
    }

    if (newer) return nfwu_yesno(st, prompt, ANSWER_YES, ANSWER_YES, ANSWER_YES, "y");

    log_zavorara_event(st.log, TAG_WARNING, "*** WARNING *** - Installed firmware is the latest firmware\n");
    print_message(st,
                  "Repository doesn't have newer firmware version, Installed firmware version is the latest "
                  "one..........Please Quit the updation.\n");
    if (silent_run_skips_current_adapter(st)) {
        if (skipped_current) *skipped_current = true;
        ++st.fw_invalid_count;
        return ANSWER_NO;
    }
    return nfwu_yesno(st, prompt, ANSWER_NO, ANSWER_NO, ANSWER_NO, "n");
}

int32_t select_firmware(RunState& st, uint32_t uNicIdx) {
    judge_adapter(st, uNicIdx);
    return 0;
}

Judgement judge_adapter(RunState& st, uint32_t uNicIdx) {
    if (uNicIdx >= st.g_ninfo.size()) return Judgement::Judged;
    nic_info& nic = st.g_ninfo[uNicIdx];
    if (!(nic.flags & NIC_FW_KNOWN)) return Judgement::Judged;

    for (const FwEntry& e : nic.fw) {
        if (e.pxmlFwImage && e.pxmlFwImage->find("n/a") != std::string::npos)
            log_event(st.log, TAG_WARNING, "Failed to get firmware image filename from %s\n",
                      catalog_path(st.bundle).c_str());
    }

    bool skipped_current = false;
    switch (is_FW_needed(st, uNicIdx, &skipped_current)) {
        case ANSWER_YES:
            nic.flags |= NIC_SELECTED;
            break;
        case ANSWER_C:
            nic.flags |= NIC_SELECTED;
            st.g_iFlag |= FLAG_STOP_SELECTING;
            break;
        case ANSWER_QUIT:
            st.g_iFlag |= FLAG_USER_CANCELLED;
            nic.flags = 0;
            break;
        default:
            nic.flags = 0;
            break;
    }
    return skipped_current ? Judgement::SkippedCurrent : Judgement::Judged;
}
