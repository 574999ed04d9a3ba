// The plan for one adapter: what a flashing run would write to it, made
// once per adapter by a pure function of its table entry. The proof of the
// images before the first write, the writes, the report's recommended
// version and the run history read it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/opt_text.h"
#include "run/run_state.h"

struct AdapterPlan {
    std::string address;                // the adapter's PCI address, as the table has it
    std::optional<std::size_t> chosen;  // index into the adapter's fw of the entry written
    OptText first_image, second_image;  // the chosen entry's images
    std::optional<std::string> chosen_version;  // "1.4.0"
};

// The upgrade's plan: the entry with the highest version of the adapter's
// sorted version list (entry_to_flash), nothing when it has none.
AdapterPlan upgrade_plan(const nic_info& nic);

// The deferred update's plan: the row's first entry, which holds the images
// the report's catalog lookup gave.
AdapterPlan report_plan(const nic_info& row);
