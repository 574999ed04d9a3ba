// The host's health for a job scheduler's node health check: nothing when
// the adapters are fit to run jobs, otherwise one line that names the
// adapter and the cause, fit to be a drained node's reason.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "status/status_view.h"

// The longest health line: a scheduler keeps a node's reason short, and a
// line cut there still leads with the adapter and the cause.
inline constexpr std::size_t kHealthLineMax = 200;

// The first of these that holds, as one line: firmware written before the
// reboot that does not run ("0000:81:00.0: wrote 1.4.0, runs 1.2.3"); a
// last run that did not finish; a last run with a failed adapter; an
// adapter left in an unknown state by a failed write; a failed last
// discovery. None: healthy (a reboot pending, firmware not yet verified
// after a reboot and a host that never flashed are healthy).
std::optional<std::string> health_problem(const StatusView& view);
