/*
 * Reduces a StatusView to at most one short line for a node health check. It sorts the adapters
 * once into those whose firmware did not activate and those left in an unknown state, then tests
 * the causes in a fixed order and returns the first that holds. Every line passes through
 * bounded_line, and every text taken from the view passes through printable_text.
 */
#include "status/health.h"

#include <vector>

#include "common/format_bounded.h"

namespace {

// " (and N more adapters)" after the first of `count` adapters.
std::string more(std::size_t count) {
    // Zero and one give "", two give " (and 1 more adapter)", three give " (and 2 more adapters)".
    if (count <= 1) return "";
    return " (and " + std::to_string(count - 1) + (count == 2 ? " more adapter)" : " more adapters)");
}

// The line cut to kHealthLineMax bytes at a character boundary.
std::string bounded_line(std::string line) {
    // Keeps kHealthLineMax - 3 bytes so the dots still fit: with 200, at most 197 bytes of text
    // plus "..." make 200.
    if (line.size() > kHealthLineMax) line = std::string(utf8_prefix(line, kHealthLineMax - 3)) + "...";
    return line;
}

}  // namespace

std::optional<std::string> health_problem(const StatusView& v) {
    std::vector<const StatusAdapter*> not_activated, unknown;
    for (const StatusAdapter& a : v.adapters) {
        if (a.activation == kActivationFailed) not_activated.push_back(&a);
        if (a.state_unknown) unknown.push_back(&a);
    }
    if (!not_activated.empty()) {
        const StatusAdapter& a = *not_activated.front();
        return bounded_line(printable_text(a.address) + ": wrote " + printable_text(a.expected_version.value_or("?")) +
                            ", runs " + printable_text(a.running_version.value_or("?")) + more(not_activated.size()));
    }
    if (v.last_run && !v.last_run->finished)
        return bounded_line("the last run (started " + printable_text(v.last_run->run.start) +
                            ") did not finish: check dediv_ZED.log in " + printable_text(v.last_run->run.cwd));
    if (v.last_run && !v.last_run->failed.empty()) {
        // The front is the first failed address in the order its records were read; the reason
        // comes from that adapter's last record, and only when that record is itself a failure
        // with a non-empty reason.
        const std::string& address = v.last_run->failed.front();
        std::string reason;
        for (const StatusAdapter& a : v.adapters)
            if (a.address == address && a.last && a.last->result == AdapterResult::Failed && !a.last->reason.empty())
                reason = ": " + printable_text(a.last->reason);
        return bounded_line(printable_text(address) + ": the last run failed" + reason + more(v.last_run->failed.size()));
    }
    if (!unknown.empty())
        return bounded_line(printable_text(unknown.front()->address) +
                            ": a write failed after firmware was written; flash it again before a reboot" +
                            more(unknown.size()));
    if (v.last_discovery && v.last_discovery->exit_status != 0)
        return bounded_line("the last discovery (" + printable_text(v.last_discovery->time) + ") failed with exit status " +
                            std::to_string(v.last_discovery->exit_status) +
                            (v.last_discovery->reason ? ": " + printable_text(*v.last_discovery->reason) : ""));
    return std::nullopt;
}
