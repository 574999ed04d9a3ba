// Upgrade engine: decision, flashing, the upgrade run and the listing.
#pragma once

#include <cstdint>
#include <vector>

#include "run/run_state.h"
#include "inventory/adapter_plan.h"
#include "run/adapter_outcome.h"

// Mode entry points.
int32_t fwupg(RunState& st);
int32_t show_current(RunState& st);

// Judges adapter uNicIdx and asks the operator: sets NIC_SELECTED or an
// outcome bit. SkippedCurrent when a silent run passed over the adapter as
// already running the newest firmware (it is then not to be flashed).
enum class Judgement { Judged, SkippedCurrent };
Judgement judge_adapter(RunState& st, uint32_t uNicIdx);
// judge_adapter; always 0.
int32_t select_firmware(RunState& st, uint32_t uNicIdx);
// Answer code for adapter uNicIdx; `skipped_current`, when given, is set when
// a silent run skips the adapter as current without asking.
int32_t is_FW_needed(RunState& st, uint32_t uNicIdx, bool* skipped_current = nullptr);

// Whose plan a selected adapter is written by: the upgrade's
// (upgrade_plan), with the patience notice and the "Selecting" event; or the
// deferred update's (report_plan), the row's one entry.
enum class FlashEntry { Chosen, First };
// Flashes adapter uNicIdx by its plan (inventory/adapter_plan.h) when it is
// selected, each write through `flasher` (upgrade/flasher.h).
class Flasher;
Flasher& tool_flasher();
AdapterOutcome do_update_firmware(RunState& st, uint32_t uNicIdx, const AdapterPlan& plan,
                                  FlashEntry entry = FlashEntry::Chosen, Flasher& flasher = tool_flasher());

// The upgrade run's loop over the inventoried table, after the images are
// proven: judges each adapter in table order, flashes the selected ones by
// their plans (`plans`, one per table entry) through `flasher`, records each
// outcome, and ends with the closing message and the run's exit status.
int32_t upgrade_adapters(RunState& st, const std::vector<AdapterPlan>& plans, Flasher& flasher = tool_flasher());
