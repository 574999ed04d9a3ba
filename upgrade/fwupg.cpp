// The upgrade run: judges and flashes the adapters one after the other and
// turns the outcome bits into the closing message and the exit status.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "inventory/adapter_plan.h"
#include "policy/bundle_guard.h"
#include "inventory/inventory.h"
#include "inventory/versions.h"
#include "run/console.h"
#include "run/stop_signal.h"
#include "recording/run_record.h"
#include "upgrade/upgrade.h"
#include "upgrade/write_shield.h"

namespace {


constexpr int32_t kStatusDone = 0;
constexpr int32_t kStatusAllCurrent = 1;
constexpr int32_t kStatusFailed = 2;
constexpr int32_t kStatusCancelled = 3;

// Releases the adapter table and flushes the log.
int32_t finish(RunState& st, int32_t status) {
    st.g_ninfo.clear();
    if (st.log.stream) std::fflush(st.log.stream);
    return status;
}

}  // namespace

int32_t fwupg(RunState& st) {
    open_event_log(st.log, kLogSiteUpgrade);
    // Nothing of the bundle is touched before its signature is checked.
    verify_bundle(st);

    const int32_t inventory = build_NIC_list(st);
    record_unprobed(st);
    if (inventory != 0) {
        print_message(st, "\nNIC firmware update did not complete.  Check log for errors. \n");
        return finish(st, inventory);
    }

    // Every image the run may write is proven before anything is written:
    // the two images of the entry each adapter would be given.
    // The plan of each adapter, made once: the proof and the writes read it.
    std::vector<AdapterPlan> plans;
    std::vector<AdapterImages> images;
    for (const nic_info& nic : st.g_ninfo) {
        plans.push_back(upgrade_plan(nic));
        const AdapterPlan& plan = plans.back();
        if (!(nic.flags & NIC_FW_KNOWN) || !plan.chosen) continue;
        AdapterImages& adapter = images.emplace_back();
        adapter.address = plan.address;
        for (const OptText& name : {plan.first_image, plan.second_image})
            if (name) adapter.images.push_back(*name);
    }
    if (auto failure = prove_images(st, images)) refuse_bundle(st, *failure);

    return upgrade_adapters(st, plans);
}

int32_t upgrade_adapters(RunState& st, const std::vector<AdapterPlan>& plans, Flasher& flasher) {
    const auto nics = static_cast<uint32_t>(st.g_nNics);
    for (uint32_t uIdx = 0; uIdx < nics && uIdx < st.g_ninfo.size() && uIdx < plans.size(); ++uIdx) {
        const bool known = st.g_ninfo[uIdx].flags & NIC_FW_KNOWN;
        // After a "c" answer no further adapter is judged, so none is selected.
        // A silent run skips an adapter that already runs the newest firmware.
        const bool judged = !(st.g_iFlag & FLAG_STOP_SELECTING);
        bool skipped_current = false;
        try {
            // A stop signal before this adapter's writes (at its question,
            // or since the last adapter): this and every later adapter is
            // left untouched.
            stop_if_signalled();
            if (judged) skipped_current = judge_adapter(st, uIdx) == Judgement::SkippedCurrent;
        } catch (const RunStop& stop) {
            if (stop.signal != 0) end_run_at_signal(st, uIdx, false);
            throw;
        }

        if (st.g_iFlag & FLAG_USER_CANCELLED) {
            record_stop_reason(st, "the operator quit");
            record_adapter(st, st.g_ninfo[uIdx], AdapterResult::Stopped, "the operator quit");
            record_rest_stopped(st, uIdx + 1, "not reached: the operator quit");
            print_message(st, "\nFirmware upgrade cancelled by User \n");
            return kStatusCancelled;
        }
        if (skipped_current) {
            record_adapter(st, st.g_ninfo[uIdx], AdapterResult::Skipped, "already runs the newest firmware");
            continue;
        }
        const AdapterOutcome outcome = do_update_firmware(st, uIdx, plans[uIdx], FlashEntry::Chosen, flasher);
        if (known) record_upgrade_outcome(st, st.g_ninfo[uIdx], judged, outcome);
        // A stop signal that came during this adapter's writes: no further
        // adapter is judged or flashed.
        if (shielded_signal() != 0) return end_run_after_signal(st, uIdx, false);
    }

    if (st.fw_invalid_count == st.g_nZavoraraPorts) return kStatusAllCurrent;
    if (st.g_iFlag & FLAG_FLASH_FAILED) {
        print_message(st, "\nNIC firmware update completed with errors. \n");
        return kStatusFailed;
    }
    if (st.g_iFlag & FLAG_FLASHED) {
        print_msg(st, "\n\nPlease Reboot node for new image to be loaded into silicon\n\n");
        return kStatusDone;
    }
    return finish(st, kStatusDone);
}
