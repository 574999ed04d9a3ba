// The report check: what the deferred update (qelvex -u) does with a
// discovery report and a bundle, device by device.
#pragma once

#include <string>

#include "findings.h"

// Checks the report at `report` against the bundle in `dir` and fills the
// plan. Paths are used as the command line gave them.
void check_report(const std::string& report, const std::string& dir, CheckResult& result);
