/*
 * Turns an adapter's table entry into an AdapterPlan: the upgrade plans the entry that
 * entry_to_flash picks, and the report plans the row's first entry.
 */
#include "inventory/adapter_plan.h"

#include "inventory/versions.h"

namespace {

AdapterPlan plan_of(const nic_info& nic, std::optional<std::size_t> chosen) {
    AdapterPlan plan;
    plan.address = nic.pbus_info.value_or("");
    // A missing or out-of-range index gives a plan that holds only the address, with chosen left
    // empty.
    if (!chosen || *chosen >= nic.fw.size()) return plan;
    const FwEntry& e = nic.fw[*chosen];
    plan.chosen = chosen;
    plan.first_image = e.pxmlFwImage;
    plan.second_image = e.pxmlFwImage2;
    plan.chosen_version = e.rom.row();
    return plan;
}

}  // namespace

AdapterPlan upgrade_plan(const nic_info& nic) { return plan_of(nic, entry_to_flash(nic)); }

AdapterPlan report_plan(const nic_info& row) {
    return plan_of(row, row.fw.empty() ? std::nullopt : std::optional<std::size_t>(0));
}
