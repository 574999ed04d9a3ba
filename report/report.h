// Discovery report: writer (-d) and reader with the deferred update (-u).
#pragma once

#include <cstdint>

#include "front/run_state.h"

int32_t discover_HW(RunState& st);
int32_t read_discovery_report(RunState& st);
