// The rules that read a run's options.
#include "run/run_options.h"

RunMode run_mode(const RunOptions& options) {
    if (options.has(FLAG_SHOW_CURRENT)) return RunMode::ShowCurrent;
    if (options.has(FLAG_DISCOVER)) return RunMode::Discover;
    if (options.has(FLAG_FROM_REPORT)) return RunMode::FromReport;
    return RunMode::Upgrade;
}
