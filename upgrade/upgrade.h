// Upgrade engine: decision, flashing, the upgrade run and the listing.
#pragma once

#include <cstdint>

#include "run/run_state.h"
#include "upgrade/adapter_outcome.h"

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

// Which catalog entry of a selected adapter is written: the one the upgrade
// chooses from the version list (entry_to_flash), with the patience notice
// and the "Selecting" event; or, for the deferred update, the first entry,
// which holds the image names the report's catalog lookup gave.
enum class FlashEntry { Chosen, First };
// Flashes adapter uNicIdx when it is selected, each write through `flasher`
// (upgrade/flasher.h).
class Flasher;
Flasher& tool_flasher();
AdapterOutcome do_update_firmware(RunState& st, uint32_t uNicIdx, FlashEntry entry = FlashEntry::Chosen,
                                  Flasher& flasher = tool_flasher());
