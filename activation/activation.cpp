#include "activation/activation.h"

#include <map>
#include <optional>
#include <utility>

#include "run/console.h"

namespace {

// The last flash of one address and whether its activation is known.
struct LastFlash {
    const AdapterRecord* flash = nullptr;
    bool settled = false;
};

}  // namespace

std::vector<ActivationRecord> due_activations(const History& history, const std::vector<nic_info>& adapters,
                                              const std::string& boot_id, const std::string& now) {
    std::vector<ActivationRecord> due;
    if (boot_id.empty()) return due;
    std::map<std::string, LastFlash> last;
    for (const HistoryEntry& e : history.entries) {
        if (e.kind == HistoryEntry::Kind::Adapter) {
            const AdapterRecord& a = e.adapter();
            if (a.result == AdapterResult::Flashed) {
                last[a.address] = {&a, false};
            } else if (a.result == AdapterResult::Failed && !a.tool_status.empty()) {
                // A write tried after the flash: what the adapter holds is
                // unknown, and nothing is expected of it.
                last.erase(a.address);
            }
        } else if (e.kind == HistoryEntry::Kind::Activation) {
            const ActivationRecord& r = e.activation();
            auto it = last.find(r.address);
            if (it != last.end() && it->second.flash->run_id == r.run_id) it->second.settled = true;
        }
    }
    for (const nic_info& nic : adapters) {
        if (!(nic.flags & NIC_FW_KNOWN) || !nic.pbus_info) continue;
        auto it = last.find(*nic.pbus_info);
        if (it == last.end() || it->second.settled) continue;
        const AdapterRecord& flash = *it->second.flash;
        if (flash.boot_id == boot_id || !flash.chosen_version) continue;
        ActivationRecord r;
        r.address = flash.address;
        r.expected_version = *flash.chosen_version;
        r.running_version = nic.cur_rom.row();
        r.result = Version::parse(r.expected_version) == nic.cur_rom ? ActivationResult::Activated
                                                                     : ActivationResult::Failed;
        r.boot_id = boot_id;
        r.time = now;
        r.run_id = flash.run_id;
        it->second.settled = true;  // one record per adapter, also for a table listing it twice
        due.push_back(std::move(r));
    }
    return due;
}

void check_activation(RunState& st, const std::filesystem::path& history_file) {
    const History history = read_history(history_file);
    if (!history.error.empty()) {
        // A flashing run's recorder says it of the same file already.
        if (!st.recorder)
            log_event(st.log, TAG_WARNING, "Run history: %s; firmware activation not checked\n", history.error.c_str());
        return;
    }
    const std::string boot_id = read_boot_id();
    const std::string now = rfc3339_now();
    if (due_activations(history, st.g_ninfo, boot_id, now).empty()) return;
    // Decided again under the history's lock from what it holds then: of
    // runs probing at the same time (a listing beside a flashing run), one
    // appends each record.
    HistoryAppender appender(history_file);
    std::vector<ActivationRecord> due;
    std::vector<std::string> appended;
    std::string failed = appender.open();
    if (failed.empty())
        failed = appender.append_after_reading(
            [&](const History& now_held) {
                due = due_activations(now_held, st.g_ninfo, boot_id, now);
                std::vector<std::string> lines;
                for (const ActivationRecord& r : due) lines.push_back(activation_line(r));
                return lines;
            },
            appended);
    else
        due = due_activations(history, st.g_ninfo, boot_id, now);
    for (const ActivationRecord& r : due) {
        if (r.result == ActivationResult::Activated)
            log_event(st.log, TAG_INFO, "Firmware %s activated on %s after the reboot\n", r.expected_version.c_str(),
                      r.address.c_str());
        else
            log_event(st.log, TAG_ERROR, "Firmware did not activate on %s: %s was written but %s runs after the reboot\n",
                      r.address.c_str(), r.expected_version.c_str(), r.running_version.c_str());
    }
    if (failed.empty()) failed = appender.sync();
    if (!failed.empty()) log_event(st.log, TAG_WARNING, "Run history: %s\n", failed.c_str());
}
