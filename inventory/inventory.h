// Inventory builder: fills the adapter table for one run.
#pragma once

#include <cstdint>

#include "run/run_state.h"

// 0 usable table, 1 no Dediv adapter, 2 no Dediv adapter could be probed.
// Ends the run with status 1 (throws RunStop) when an adapter's sysfs ids
// are unreadable.
int32_t build_NIC_list(RunState& st);
