// The bundle check: what qelvex makes of the catalog of a firmware bundle and
// of the image files it names.
#pragma once

#include <string>

#include "findings.h"

// Checks DIR/NICFWData.xml and the images it names in DIR. `dir` is used as
// the command line gave it, in the paths of the findings too.
void check_bundle(const std::string& dir, CheckResult& result);

// "catalog-missing" when the catalog cannot be read; true when it can.
bool check_catalog_readable(const std::string& dir, CheckResult& result);
