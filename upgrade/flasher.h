// The seam between the flashing step and the EPROM tool: one write of one
// image to one adapter. The real flasher starts zer1_azevi through the
// process runner (in the run's view of the bundle when the host trusts a
// key); tests hand the step a fake that needs neither root nor a tool.
#pragma once

#include <cstdint>
#include <string>

#include "run/run_state.h"

namespace trust {
class ViewStart;  // trust/tool_view.h
}

// One write: the switch ("-o" first image, "-b" second), what the "Command
// Executed" line shows for it ("-w -o", "-w -b"), and the paths as the
// tool's command line names them.
struct FlashWrite {
    const char* write_switch;
    const char* shown;
    std::string device_path;
    std::string image_path;
};

// How a write ended: status 0, or a non-zero result and why, for the event
// after "Firmware Upgrade failed" (128 + N for a tool ended by signal N).
struct WriteResult {
    int32_t status = 0;
    std::string reason;
};

class Flasher {
public:
    virtual ~Flasher() = default;
    // Writes and waits until the write and everything it started have
    // ended. `view`: the start's view of a signed bundle, or null.
    virtual WriteResult write(const RunBundle& bundle, const FlashWrite& write, const trust::ViewStart* view) = 0;
};

// The flasher of real runs.
Flasher& tool_flasher();
