/*
 * Builds one StatusView from the run history, an optional parsed discovery report and the current
 * boot id, then renders it as a text table, as JSON or as a Prometheus textfile. build_status
 * replays history entries in order, grouping records into runs by run id and into per-address
 * adapter and flash states, overlays the report's rows, settles each adapter's activation from its
 * last flash, and derives the exit status and then one message from it. Text taken from records
 * passes through printable or valid_utf8 before output.
 */
#include "status/status_view.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "common/version.h"

using Json = nlohmann::json;

namespace {

// The enum's value indexes the per-run result counters and kAdapterResultNames alike, so a count
// is printed under the name at the same position.
std::size_t index_of(AdapterResult r) { return static_cast<std::size_t>(r); }

// An empty text counts as missing, so an empty report field shows as "-" or JSON null rather than
// as an empty string.
std::optional<std::string> non_empty(const OptText& text) {
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// plural(2, "adapter", "adapters") gives "2 adapters"; zero also takes the many form.
std::string plural(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string join(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : sep) + item;
    return out;
}

// Valid UTF-8, invalid sequences replaced by U+FFFD.
std::string valid_utf8(const std::string& text) {
    // Round trip through the JSON library: dumping with the replace handler puts U+FFFD in place
    // of invalid bytes, and parsing the result back yields the repaired string.
    return Json::parse(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
}

// A text as a terminal may show it: control characters become '?'.
std::string printable(const std::string& text) {
    // Bytes of a multibyte UTF-8 character are all 0x80 or above, so only the control bytes below
    // 0x20 and DEL become '?'; the cast keeps a signed char from turning high bytes negative.
    std::string out = valid_utf8(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// The date part of an RFC 3339 time.
std::string date_of(const std::string& time) { return time.size() >= 10 ? time.substr(0, 10) : time; }

// Missing versions or write time show as "?"; only the first ten characters of the write time, its
// date, are kept.
std::string activation_failed_text(const StatusAdapter& a) {
    return printable(a.address) + ": " + printable(a.expected_version.value_or("?")) + " was written on " +
           printable(date_of(a.written.value_or("?"))) + " but " + printable(a.running_version.value_or("?")) +
           " runs after the reboot: the firmware did not activate";
}

std::string unknown_state_text(const StatusAdapter& a) {
    return printable(a.address) + ": a write failed after firmware was written to it in this boot; what it holds is "
           "unknown: flash it again before a reboot";
}

std::string discovery_failed_text(const StatusView& v) {
    // Only called when discovery_failed is set, which build_status sets only with a last discovery
    // present.
    const DiscoveryRecord& d = *v.last_discovery;
    return "The last discovery (" + printable(d.time) + ") failed with exit status " + std::to_string(d.exit_status) +
           ": " + printable(d.reason.value_or("no reason recorded")) + "; see dediv_ZED.log in " + printable(d.cwd) +
           ".";
}

// Needs exit_status already set. The message follows a fixed priority: nothing known, an
// unfinished run, failed adapters, firmware that did not activate, an unknown state, a failed
// discovery, then reboot pending, unverified, no adapter, and all well; a pending reboot is
// appended only to the two run messages.
std::string message_of(const StatusView& v) {
    if (v.exit_status == kStatusNothingKnown)
        return "Nothing known: no flashing run recorded and no discovery report given.";
    int pending = 0, updates = 0, unverified = 0;
    std::vector<const StatusAdapter*> not_activated;
    for (const StatusAdapter& a : v.adapters) {
        pending += a.reboot_pending ? 1 : 0;
        updates += a.update_available.value_or(false) ? 1 : 0;
        unverified += a.activation == kActivationUnverified ? 1 : 0;
        if (a.activation == kActivationFailed) not_activated.push_back(&a);
    }
    const std::string reboot_too =
        pending ? " A reboot is also pending for " + plural(pending, "adapter.", "adapters.") : "";
    if (v.last_run && !v.last_run->finished)
        return "The last run (started " + v.last_run->run.start + ") did not finish: check dediv_ZED.log in " +
               printable(v.last_run->run.cwd) + " before flashing again." + reboot_too;
    if (v.last_run && !v.last_run->failed.empty())
        return "The last run failed on " + plural(static_cast<int>(v.last_run->failed.size()), "adapter", "adapters") +
               " (" + join(v.last_run->failed, ", ") + "): check dediv_ZED.log in " + printable(v.last_run->run.cwd) +
               "." + reboot_too;
    // One adapter gets the full text, which is also its note, so status_text prints it once;
    // several get a list of addresses.
    if (not_activated.size() == 1) return activation_failed_text(*not_activated.front());
    if (!not_activated.empty()) {
        std::vector<std::string> addresses;
        for (const StatusAdapter* a : not_activated) addresses.push_back(printable(a->address));
        return "The firmware did not activate on " + plural(static_cast<int>(addresses.size()), "adapter", "adapters") +
               " (" + join(addresses, ", ") + ") after the reboot.";
    }
    if (std::any_of(v.adapters.begin(), v.adapters.end(), [](const StatusAdapter& a) { return a.state_unknown; }))
        return "A write failed after firmware was written in this boot: flash the adapters named above again before "
               "a reboot.";
    if (v.discovery_failed) return discovery_failed_text(v);
    // Gives "1 adapter loads" or "3 adapters loads".
    if (pending)
        return "Reboot required: new firmware on " + plural(pending, "adapter loads", "adapters loads") +
               " at the next boot.";
    if (unverified)
        return "Not yet verified: firmware written before the last boot on " + plural(unverified, "adapter", "adapters") +
               "; run qelvex -d to check that it runs.";
    // no_adapter is only set from a last discovery, so the dereference has one to read.
    if (v.no_adapter && v.adapters.empty())
        return "No adapter: the last discovery (" + printable(v.last_discovery->time) + ") found no Dediv adapter.";
    std::string msg = "All well: no failed run, no reboot pending";
    if (updates) msg += "; " + plural(updates, "adapter has", "adapters have") + " an update available";
    return msg + ".";
}

// What the history says of one address: its last flash and what came of it.
struct FlashState {
    std::optional<AdapterRecord> flash;          // the last "flashed" record
    std::optional<ActivationRecord> activation;  // the activation record of that flash
    bool unknown = false;                        // a write failed after it
    // The newest activation record of the address: the version it ran then.
    std::optional<ActivationRecord> newest_activation;
};

}  // namespace

// Compares parsed versions; only a strictly greater offer counts as an update.
bool version_newer(const std::string& offered, const std::string& running) {
    return Version::parse(offered) > Version::parse(running);
}

namespace {

bool found_no_adapter(const DiscoveryRecord& d) {
    // Only a non-zero exit with one of the two no-adapter reasons counts; a discovery that exited
    // 0 never does, whatever its reason.
    return d.exit_status != 0 && (d.reason == kDiscoveryNoAdapter || d.reason == kDiscoveryNoFabricAdapter);
}

}  // namespace

// The accepted bundle stays only when its accepted time parses and the discovery's time does not,
// or is strictly earlier; equal times favour the discovery. A judged bundle gets an empty accepted
// field and sets bundle_judged, which the text and JSON output use to say "judged" instead of
// "accepted".
void prefer_judged_bundle(StatusView& v) {
    if (!v.last_discovery || !v.last_discovery->bundle) return;
    if (v.bundle) {
        const auto accepted = rfc3339_seconds(v.bundle->accepted);
        const auto judged = rfc3339_seconds(v.last_discovery->time);
        if (accepted && (!judged || *judged < *accepted)) return;
    }
    const JudgedBundle& b = *v.last_discovery->bundle;
    v.bundle = trust::LastAcceptedBundle{b.key_id, b.serial, b.expires, ""};
    v.bundle_judged = v.last_discovery->time;
}

// Walks from the newest entry back: a discovery that found no adapter hides every older report,
// other failed discoveries are skipped, and the first successful one that names a report wins.
std::optional<std::string> last_discovery_report(const History& history) {
    for (auto it = history.entries.rbegin(); it != history.entries.rend(); ++it) {
        if (it->kind != HistoryEntry::Kind::Discovery) continue;
        const DiscoveryRecord& d = it->discovery();
        if (found_no_adapter(d)) return std::nullopt;
        if (d.exit_status == 0 && d.report) return d.report;
    }
    return std::nullopt;
}

StatusView build_status(const History& history, const std::string& history_path, const ReportParse* report,
                        const std::optional<std::string>& report_path, std::optional<int64_t> report_time,
                        const std::string& boot_id) {
    StatusView v;
    v.boot_id = boot_id;
    if (history.exists) v.history_path = history_path;
    v.report_path = report_path;
    v.report_time = report_time;
    v.damaged = history.damaged;
    v.damaged_count = history.damaged_count;

    // Runs in the order they first appear; the last of them is the last run.
    std::vector<StatusRun> runs;
    std::map<std::string, std::size_t> run_index;
    // The map gives each run id its slot in runs, a new id appending an empty run, so runs keep
    // the order their ids first appear; the last run is the one whose id appeared last, not the
    // one that started last.
    auto run_of = [&](const std::string& id) -> StatusRun& {
        auto [it, added] = run_index.emplace(id, runs.size());
        if (added) runs.emplace_back();
        return runs[it->second];
    };
    std::map<std::string, StatusAdapter> adapters;
    std::map<std::string, FlashState> flashes;
    for (const HistoryEntry& e : history.entries) {
        switch (e.kind) {
            case HistoryEntry::Kind::RunStart: {
                StatusRun& r = run_of(e.run().run_id);
                // A start record read after the run's end does not undo the end record.
                if (!r.finished) r.run = e.run();
                break;
            }
            case HistoryEntry::Kind::RunEnd: {
                StatusRun& r = run_of(e.run().run_id);
                r.run = e.run();
                r.finished = true;
                break;
            }
            case HistoryEntry::Kind::Adapter: {
                const AdapterRecord& a = e.adapter();
                StatusRun& r = run_of(a.run_id);
                // An adapter record may come before its run's start record; the run then carries
                // at least its id.
                if (r.run.run_id.empty()) r.run.run_id = a.run_id;
                // Every record is counted, but a failed address is listed once per run.
                ++r.adapters[index_of(a.result)];
                if (a.result == AdapterResult::Failed &&
                    std::find(r.failed.begin(), r.failed.end(), a.address) == r.failed.end())
                    r.failed.push_back(a.address);
                // Past kStatusMaxAdapters distinct addresses, records for new addresses only raise
                // adapters_not_shown, once per record, while the run counts above still include
                // them; break leaves the switch.
                if (!adapters.contains(a.address) && adapters.size() >= kStatusMaxAdapters) {
                    ++v.adapters_not_shown;
                    break;
                }
                StatusAdapter& s = adapters[a.address];
                s.address = a.address;
                s.last = a;
                FlashState& f = flashes[a.address];
                // A new flash clears any earlier verdict. A failure with tool statuses after a
                // flash made in this boot leaves the adapter's content unknown; with an empty boot
                // id nothing is ever marked.
                if (a.result == AdapterResult::Flashed) {
                    f.flash = a;
                    f.activation.reset();
                    f.unknown = false;
                } else if (a.result == AdapterResult::Failed && !a.tool_status.empty() && f.flash &&
                           !boot_id.empty() && f.flash->boot_id == boot_id) {
                    f.unknown = true;
                }
                break;
            }
            case HistoryEntry::Kind::Discovery:
                v.last_discovery = e.discovery();
                break;
            case HistoryEntry::Kind::Activation: {
                const ActivationRecord& r = e.activation();
                // A flash state exists for every address that had an adapter record within the
                // cap, whatever its result.
                if (!flashes.contains(r.address)) break;  // an activation follows a flash
                FlashState& f = flashes[r.address];
                // Only an activation from the same run as the last flash judges that flash, but
                // every activation updates newest_activation.
                if (f.flash && f.flash->run_id == r.run_id) f.activation = r;
                f.newest_activation = r;
                break;
            }
        }
    }
    if (!runs.empty()) v.last_run = runs.back();

    // Every adapter so far came from a history record, so last is set; the report rows below may
    // override these fields.
    for (auto& [address, s] : adapters) {
        s.product = s.last->product;
        s.running_version = s.last->running_version;
        s.offered_version = s.last->offered_version;
    }
    // The report, when given, tells what the adapters run and are offered.
    if (report) {
        for (const ReportDevice& row : report->rows) {
            const std::string address = row.device_id.value_or("");
            // Rows without a device id cannot be matched to an address and are skipped; adapters
            // added from the report alone have no last record.
            if (address.empty()) continue;
            if (!adapters.contains(address) && adapters.size() >= kStatusMaxAdapters) {
                ++v.adapters_not_shown;
                continue;
            }
            StatusAdapter& s = adapters[address];
            s.address = address;
            s.product = non_empty(row.product_id);
            // Reset first, so a row with unknown firmware clears a version the history gave; e.g.
            // major 1, minor 4, release 0 become "1.4.0".
            s.running_version.reset();
            if (row.fw_known)
                s.running_version = std::to_string(row.running.major) + "." + std::to_string(row.running.minor) +
                                    "." + std::to_string(row.running.release);
            s.offered_version = non_empty(row.offered_version);
            s.action = row.action.value_or("");
            s.model = report_lookup_of(row).key;
        }
    }
    for (auto& [address, f] : flashes) {
        auto it = adapters.find(address);
        if (it == adapters.end()) continue;
        StatusAdapter& s = it->second;
        // The running version is the newest known: an activation record
        // read after the report was written wins over the report.
        if (f.newest_activation) {
            // With a report time T, an activation stamped at or after T wins over the report; one
            // whose time does not parse loses. Without a report time the activation always wins.
            const auto when = rfc3339_seconds(f.newest_activation->time);
            if (!report || !report_time || (when && *when >= *report_time))
                s.running_version = f.newest_activation->running_version;
        }
        if (!f.flash) continue;
        s.expected_version = f.flash->chosen_version;
        s.written = f.flash->time;
        // Order of precedence: an unknown state, then a flash in this boot (reboot pending), then
        // the activation record of that flash, else unverified; a judged activation overrides the
        // running version from any source.
        if (f.unknown) {
            s.state_unknown = true;
        } else if (!boot_id.empty() && f.flash->boot_id == boot_id) {
            s.activation = kActivationPendingReboot;
            s.reboot_pending = true;
        } else if (f.activation) {
            s.activation = f.activation->result == ActivationResult::Activated ? kActivationActivated : kActivationFailed;
            s.running_version = f.activation->running_version;
            if (s.activation == kActivationFailed) s.expected_version = f.activation->expected_version;
        } else {
            s.activation = kActivationUnverified;
        }
    }
    bool failed_activation = false, unverified = false, unknown = false;
    // The map is ordered by address, so adapters appear sorted by address text; each entry is
    // moved out, and the map is not read again.
    for (auto& [address, s] : adapters) {
        if (s.running_version && s.offered_version)
            s.update_available = version_newer(*s.offered_version, *s.running_version);
        v.reboot_pending = v.reboot_pending || s.reboot_pending;
        failed_activation = failed_activation || s.activation == kActivationFailed;
        unverified = unverified || s.activation == kActivationUnverified;
        unknown = unknown || s.state_unknown;
        if (s.activation == kActivationFailed) v.notes.push_back(activation_failed_text(s));
        if (s.state_unknown) v.notes.push_back(unknown_state_text(s));
        v.adapters.push_back(std::move(s));
    }
    // The number counts records and report rows, not distinct addresses.
    if (v.adapters_not_shown)
        v.notes.push_back(std::to_string(v.adapters_not_shown) + " more adapter records name addresses past the " +
                          std::to_string(kStatusMaxAdapters) + " adapters shown; they are not shown");

    if (v.last_discovery) {
        v.no_adapter = found_no_adapter(*v.last_discovery);
        v.discovery_failed = v.last_discovery->exit_status != 0 && !v.no_adapter;
    }
    v.discovery_time = report_time;
    // The discovery time is the report's modification time, or the end of a no-adapter discovery
    // when that is newer or there is no report time.
    if (v.no_adapter) {
        const auto when = rfc3339_seconds(v.last_discovery->time);
        if (when && (!v.discovery_time || *when > *v.discovery_time)) v.discovery_time = when;
    }
    if (v.discovery_failed) v.notes.push_back(discovery_failed_text(v));

    // Nothing known needs no run, no adapter, no report and no discovery result; a report without
    // rows is all well. Failure outranks a pending reboot or unverified firmware.
    if (!v.last_run && v.adapters.empty() && !report && !v.discovery_failed && !v.no_adapter)
        v.exit_status = kStatusNothingKnown;
    else if ((v.last_run && (!v.last_run->finished || !v.last_run->failed.empty())) || failed_activation || unknown ||
             v.discovery_failed)
        v.exit_status = kStatusFailed;
    else if (v.reboot_pending || unverified)
        v.exit_status = kStatusRebootPending;
    else
        v.exit_status = kStatusAllWell;
    // message_of reads exit_status, so it must come after it is set.
    v.message = message_of(v);
    return v;
}

// ---- Text ------------------------------------------------------------------------

std::string status_text(const StatusView& v) {
    std::string out;
    if (v.last_run) {
        const RunRecord& r = v.last_run->run;
        out += "Last run:    " + (r.start.empty() ? std::string("?") : r.start);
        if (v.last_run->finished) {
            out += " to " + r.end.value_or("?") + ", mode " + printable(r.mode) + ", exit status " +
                   (r.exit_status ? std::to_string(*r.exit_status) : std::string("?"));
            if (r.stop_reason) out += ", stopped: " + printable(*r.stop_reason);
        } else {
            out += ", mode " + printable(r.mode) + ", did not finish";
        }
        out += "\n";
        std::vector<std::string> counts;
        // Results with a zero count are left out; "none" when every count is zero.
        for (std::size_t i = 0; i < kAdapterResultNames.size(); ++i)
            if (v.last_run->adapters[i]) counts.push_back(std::to_string(v.last_run->adapters[i]) + " " + kAdapterResultNames[i]);
        out += "             adapters: " + (counts.empty() ? std::string("none") : join(counts, ", ")) + "\n";
    } else {
        out += "Last run:    none recorded\n";
    }
    if (v.discovery_failed || v.no_adapter) {
        // Either flag implies a last discovery, set together in build_status.
        const DiscoveryRecord& d = *v.last_discovery;
        out += "Discovery:   " + printable(d.time) +
               (v.no_adapter ? ", found no Dediv adapter"
                             : ", failed: exit status " + std::to_string(d.exit_status) + ", " +
                                   printable(d.reason.value_or("no reason recorded"))) +
               "\n";
    }
    if (v.report_path)
        out += "Report:      " + printable(*v.report_path) +
               (v.report_time ? " (written " + rfc3339_time(*v.report_time) + ")" : std::string()) + "\n";

    if (v.bundle)
        out += "Bundle:      key " + printable(v.bundle->key_id) + ", serial " + std::to_string(v.bundle->serial) +
               ", expires " + printable(v.bundle->expires) +
               (v.bundle_judged ? " (judged by the discovery of " + printable(*v.bundle_judged) + ")\n"
                                : " (accepted " + printable(v.bundle->accepted) + ")\n");

    if (!v.adapters.empty()) {
        std::vector<std::array<std::string, 7>> rows = {
            {"ADDRESS", "PRODUCT", "RUNNING", "OFFERED", "LAST RESULT", "REBOOT PENDING", "ACTIVATION"}};
        for (const StatusAdapter& a : v.adapters)
            rows.push_back({printable(a.address), printable(a.product.value_or("-")),
                            printable(a.running_version.value_or("-")), printable(a.offered_version.value_or("-")),
                            a.last ? result_name(a.last->result) : "-", a.reboot_pending ? "yes" : "no",
                            a.state_unknown ? "unknown" : a.activation.value_or("-")});
        // Widths are in bytes over the header and every row; each column but the last is padded to
        // its width plus two spaces, and trailing spaces are trimmed.
        std::array<std::size_t, 7> width{};
        for (const auto& row : rows)
            for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
        out += "\n";
        for (const auto& row : rows) {
            std::string line;
            for (std::size_t c = 0; c < row.size(); ++c) {
                line += row[c];
                if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out += line + "\n";
        }
        out += "\n";
    }
    // A note equal to the message, such as a single activation failure or a failed discovery, is
    // printed only once, as the message.
    for (const std::string& note : v.notes)
        if (note != v.message) out += note + "\n";
    return out + v.message + "\n";
}

// ---- JSON ------------------------------------------------------------------------

namespace {

// Fields in the order the manual lists them.
using OJson = nlohmann::ordered_json;
// A missing text becomes JSON null, not an empty string.
OJson opt_json(const std::optional<std::string>& text) { return text ? OJson(*text) : OJson(nullptr); }

}  // namespace

std::string status_json(const StatusView& v) {
    OJson j;
    j["schema"] = kStatusSchema;
    j["boot_id"] = v.boot_id;
    j["history"] = opt_json(v.history_path);
    j["report"] = opt_json(v.report_path);
    j["report_time"] = v.report_time ? OJson(rfc3339_time(*v.report_time)) : OJson(nullptr);
    if (v.last_run) {
        // The run's record as the history holds it, and what the status adds.
        OJson run = v.last_run->run;
        // Drops the history's own "record" and "v" keys from the run's JSON.
        run.erase("record");
        run.erase("v");
        OJson counts = OJson::object();
        for (std::size_t i = 0; i < kAdapterResultNames.size(); ++i) counts[kAdapterResultNames[i]] = v.last_run->adapters[i];
        run["adapters"] = counts;
        run["finished"] = v.last_run->finished;
        run["failed"] = v.last_run->failed;
        j["last_run"] = run;
    } else {
        j["last_run"] = nullptr;
    }
    if (v.last_discovery) {
        OJson discovery = *v.last_discovery;
        discovery.erase("record");
        discovery.erase("v");
        j["last_discovery"] = discovery;
    } else {
        j["last_discovery"] = nullptr;
    }
    OJson list = OJson::array();
    for (const StatusAdapter& a : v.adapters) {
        // The images and tool statuses of the adapter's last record, as the
        // history holds them.
        const OJson last = a.last ? OJson(*a.last) : OJson::object();
        list.push_back({{"address", a.address},
                        {"product", opt_json(a.product)},
                        {"running_version", opt_json(a.running_version)},
                        {"offered_version", opt_json(a.offered_version)},
                        {"update_available", a.update_available ? OJson(*a.update_available) : OJson(nullptr)},
                        {"action", opt_json(a.action)},
                        {"model", opt_json(a.model)},
                        {"last_result", a.last ? last.at("result") : OJson(nullptr)},
                        {"last_run_id", a.last ? last.at("run_id") : OJson(nullptr)},
                        {"last_time", a.last ? last.at("time") : OJson(nullptr)},
                        {"chosen_version", a.last ? last.at("chosen_version") : OJson(nullptr)},
                        {"images", a.last ? last.at("images") : OJson::array()},
                        {"tool_status", a.last ? last.at("tool_status") : OJson::array()},
                        {"reason", a.last ? last.at("reason") : OJson("")},
                        {"reboot_pending", a.reboot_pending},
                        {"activation", opt_json(a.activation)},
                        {"expected_version", opt_json(a.expected_version)},
                        {"flash_again", a.state_unknown}});
    }
    j["adapters"] = list;
    j["reboot_pending"] = v.reboot_pending;
    j["exit_status"] = v.exit_status;
    j["notes"] = v.notes;
    j["message"] = v.message;
    j["damaged_records"] = v.damaged_count;
    if (v.bundle)
        j["bundle"] = {{"key_id", v.bundle->key_id},
                       {"serial", v.bundle->serial},
                       {"expires", v.bundle->expires},
                       {"accepted", v.bundle_judged ? OJson(nullptr) : OJson(v.bundle->accepted)},
                       {"judged", v.bundle_judged ? OJson(*v.bundle_judged) : OJson(nullptr)}};
    else
        j["bundle"] = nullptr;
    j["discovery_failed"] = v.discovery_failed;
    j["no_adapter"] = v.no_adapter;
    // The replace handler puts U+FFFD in place of invalid UTF-8 in any field instead of failing
    // the dump.
    return j.dump(2, ' ', false, OJson::error_handler_t::replace) + "\n";
}

// ---- Prometheus textfile ------------------------------------------------------------

std::string printable_text(const std::string& text) { return printable(text); }

// Escapes what the Prometheus text format requires in a label value: backslash, double quote and
// newline, after repairing the UTF-8.
std::string prometheus_label_value(const std::string& text) {
    std::string out;
    for (char c : valid_utf8(text)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string status_prometheus(const StatusView& v, const std::string& version) {
    std::string out;
    // Each family is written as a HELP and TYPE gauge header, only where at least one sample
    // follows it.
    auto family = [&](const char* name, const char* help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
    };
    auto label = [](const char* name, const std::string& value) {
        return std::string(name) + "=\"" + prometheus_label_value(value) + "\"";
    };
    auto flag = [](bool on) { return on ? "1" : "0"; };
    family("qelvex_build_info", "Version of qelvex-status that wrote these metrics; always 1.");
    out += "qelvex_build_info{" + label("version", version) + "} 1\n";
    family("qelvex_adapters",
           "Fabric adapters known to qelvex (from the report read and the run history); 0 on a host without any.");
    // Includes the records past the cap, so the total can exceed the adapters listed.
    out += "qelvex_adapters " + std::to_string(v.adapters.size() + v.adapters_not_shown) + "\n";
    // Every per-adapter family has a series for every adapter, 0 where
    // nothing is true, so that alerts and absent() can rely on them.
    if (!v.adapters.empty()) {
        family("qelvex_adapter_info", "Fabric adapter known to qelvex, with its running and offered firmware.");
        for (const StatusAdapter& a : v.adapters)
            out += "qelvex_adapter_info{" + label("address", a.address) + "," + label("product", a.product.value_or("")) +
                   "," + label("running_version", a.running_version.value_or("")) + "," +
                   label("offered_version", a.offered_version.value_or("")) + "} 1\n";
        family("qelvex_adapter_firmware_info", "Fabric adapter known to qelvex, with the firmware it runs.");
        for (const StatusAdapter& a : v.adapters)
            out += "qelvex_adapter_firmware_info{" + label("address", a.address) + "," +
                   label("product", a.product.value_or("")) + "," +
                   label("running_version", a.running_version.value_or("")) + "} 1\n";
        family("qelvex_adapter_update_available",
               "1 when the catalog offers newer firmware than the adapter runs; 0 when it does not or either is unknown.");
        for (const StatusAdapter& a : v.adapters)
            out += "qelvex_adapter_update_available{" + label("address", a.address) + "} " +
                   flag(a.update_available.value_or(false)) + "\n";
        family("qelvex_adapter_reboot_pending", "1 when firmware flashed since the last boot loads at the next one.");
        for (const StatusAdapter& a : v.adapters)
            out += "qelvex_adapter_reboot_pending{" + label("address", a.address) + "} " + flag(a.reboot_pending) + "\n";
        family("qelvex_adapter_activation_failed",
               "1 when firmware written before the last boot does not run after it, or a write left the adapter unknown.");
        for (const StatusAdapter& a : v.adapters)
            out += "qelvex_adapter_activation_failed{" + label("address", a.address) + "} " +
                   flag(a.activation == kActivationFailed || a.state_unknown) + "\n";
        family("qelvex_adapter_activation_pending",
               "1 when written firmware is not yet known to run: a reboot is pending, or no run probed it since.");
        for (const StatusAdapter& a : v.adapters)
            out += "qelvex_adapter_activation_pending{" + label("address", a.address) + "} " +
                   flag(a.activation == kActivationPendingReboot || a.activation == kActivationUnverified) + "\n";
        family("qelvex_adapter_written_info",
               "Fabric adapter known to qelvex, with the version last written to it (empty when none was).");
        for (const StatusAdapter& a : v.adapters)
            out += "qelvex_adapter_written_info{" + label("address", a.address) + "," +
                   label("written_version", a.expected_version.value_or("")) + "} 1\n";
        family("qelvex_adapter_last_result",
               "1 for the result of the adapter's last history record, 0 for the others (all 0 when it has none).");
        // Each adapter gets one series per result name, with at most one of them 1.
        for (const StatusAdapter& a : v.adapters)
            for (std::size_t i = 0; i < kAdapterResultNames.size(); ++i)
                out += "qelvex_adapter_last_result{" + label("address", a.address) + "," +
                       label("result", kAdapterResultNames[i]) + "} " +
                       flag(a.last && index_of(a.last->result) == i) + "\n";
    }
    if (v.last_run) {
        const StatusRun& r = *v.last_run;
        // The end when the run finished with an end time, else its start; the family is left out
        // when the time does not parse.
        const auto when = rfc3339_seconds(r.finished && r.run.end ? *r.run.end : r.run.start);
        if (when) {
            family("qelvex_last_run_timestamp_seconds", "End of the last flashing run (its start when it did not finish), in seconds since the epoch.");
            out += "qelvex_last_run_timestamp_seconds " + std::to_string(*when) + "\n";
        }
        family("qelvex_last_run_finished", "1 when the last flashing run wrote its end record, 0 when it was cut off.");
        out += std::string("qelvex_last_run_finished ") + flag(r.finished) + "\n";
        // Only a finished run with a recorded exit status gets this family.
        if (r.finished && r.run.exit_status) {
            family("qelvex_last_run_exit_status", "Exit status of the last flashing run.");
            out += "qelvex_last_run_exit_status " + std::to_string(*r.run.exit_status) + "\n";
        }
        family("qelvex_last_run_adapters", "Adapters of the last flashing run, by result.");
        for (std::size_t i = 0; i < kAdapterResultNames.size(); ++i)
            out += "qelvex_last_run_adapters{" + label("result", kAdapterResultNames[i]) + "} " +
                   std::to_string(r.adapters[i]) + "\n";
    }
    if (v.bundle) {
        family("qelvex_bundle_serial",
               "Serial of the live signed bundle (judged by the newest discovery, or accepted last), by publisher key.");
        out += "qelvex_bundle_serial{" + label("key_id", v.bundle->key_id) + "} " + std::to_string(v.bundle->serial) + "\n";
        // Left out when the expiry does not parse as an RFC 3339 time.
        if (const auto expires = rfc3339_seconds(v.bundle->expires)) {
            family("qelvex_bundle_expiry_timestamp_seconds",
                   "Expiry of the live signed bundle, in seconds since the epoch.");
            out += "qelvex_bundle_expiry_timestamp_seconds{" + label("key_id", v.bundle->key_id) + "} " +
                   std::to_string(*expires) + "\n";
        }
    }
    if (v.report_time) {
        family("qelvex_report_timestamp_seconds", "Modification time of the discovery report read, in seconds since the epoch.");
        out += "qelvex_report_timestamp_seconds " + std::to_string(*v.report_time) + "\n";
    }
    if (v.discovery_time) {
        family("qelvex_last_discovery_timestamp_seconds",
               "Time of the newest discovery that did not fail: the modification time of the discovery report read, "
               "or the end of a newer discovery that found no adapter, in seconds since the epoch.");
        out += "qelvex_last_discovery_timestamp_seconds " + std::to_string(*v.discovery_time) + "\n";
    }
    // The newest discovery's record in the history tells how it ended;
    // without one, a report read is a discovery that ended with status 0, as
    // discovery writes its report only when it succeeds.
    if (v.last_discovery || v.report_path) {
        family("qelvex_last_discovery_exit_status",
               "Exit status of the newest discovery (its history record; 0: it wrote the report read).");
        // With only a report and no discovery record, the status is 0, since the report implies
        // success.
        out += "qelvex_last_discovery_exit_status " +
               std::to_string(v.last_discovery ? v.last_discovery->exit_status : 0) + "\n";
        family("qelvex_last_discovery_failed",
               "1 when the newest discovery failed (probed no adapter, refused the bundle, wrote no report); 0 when it "
               "wrote its report or found no adapter.");
        out += std::string("qelvex_last_discovery_failed ") + flag(v.discovery_failed) + "\n";
    }
    return out;
}
