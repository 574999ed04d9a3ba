// Upgrade engine: decision, flashing, the upgrade run and the listing.
#pragma once

#include <cstdint>

#include "front/run_state.h"

// Mode entry points.
int32_t fwupg(RunState& st);
int32_t show_current(RunState& st);

// Judges adapter uNicIdx and asks the operator; always 0.
int32_t select_firmware(RunState& st, uint32_t uNicIdx);
// Answer code for adapter uNicIdx.
int32_t is_FW_needed(RunState& st, uint32_t uNicIdx);
// Flashes adapter uNicIdx when it is selected.
int32_t do_update_firmware(RunState& st, uint32_t uNicIdx);
