// Shared host utility unit: PCI enumeration and adapter probes, text file
// utilities and distribution detection, the adapter hardware database and
// the firmware query tool probe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// ---- PCI enumeration and adapter probes ----------------------------------

// ---- Text file utilities, distribution detection, hardware database ------
