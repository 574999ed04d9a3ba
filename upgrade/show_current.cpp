// Installed firmware listing (-c): per known adapter, its ids and catalog
// name, the running version and every catalog version in sort-key order.
#include <cstdint>

#include "policy/bundle_guard.h"
#include "inventory/inventory.h"
#include "inventory/versions.h"
#include "run/console.h"
#include "upgrade/upgrade.h"

namespace {


void show_adapter(const RunState& st, const nic_info& nic) {
    print_message(st, " PCI-ID              \t\tNIC\n");
    // Without a catalog entry (or one without "name") the name column stays empty.
    const std::string name = nic.fw.empty() ? std::string() : nic.fw.front().pxmlName.value_or("");
    print_msg(st, "%s \t%s \n\n", nic.ids.key().c_str(), name.c_str());

    // At most kMaxVersions rows, lowest sort key first.
    const VersionList list = build_version_list(nic);

    print_message(st, "     (Installed)           (Available)\n");
    print_message(st, "     Image      Version      Image        Version     \t Interface\n");
    print_message(st, std::string(72, '-') + "\n");

    const std::string address = nic.pinterfacename.value_or("");
    const std::string current = nic.cur_rom.row();
    if (list.rows.empty()) {
        print_msg(st, "      ROM       %s      ROM\t\tNothing\t\t%s\n", current.c_str(), address.c_str());
    } else {
        print_msg(st, "      ROM       %s       ROM\t  %s\t  %s\n", current.c_str(), list.rows[0].c_str(),
                  address.c_str());
        for (std::size_t i = 1; i < list.rows.size(); ++i)
            print_msg(st, "                    \t\t\t  %s\t  %s\n", list.rows[i].c_str(), address.c_str());
    }
    print_message(st, "\n");
}

}  // namespace

int32_t show_current(RunState& st) {
    open_event_log(st.log, kLogSiteListing);
    // Nothing of the bundle is touched before its signature is checked.
    verify_bundle(st);
    build_NIC_list(st);
    for (uint32_t i = 0; i < static_cast<uint32_t>(st.g_nNics) && i < st.g_ninfo.size(); ++i) {
        const nic_info& nic = st.g_ninfo[i];
        if (nic.flags & NIC_FW_KNOWN) show_adapter(st, nic);
    }
    return 0;
}
