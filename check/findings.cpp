/*
 * Collects the findings and deferred-update plan items of a check, orders them and writes them as
 * text or JSON. Checks append with CheckResult::add as they go. settle sorts the list and removes
 * repeats in place, and the formatters print the list in its current order, so output is grouped
 * by file and line only after settle has run. errors, warnings and exit_status count whatever the
 * list holds when called. The JSON output also carries the signature, metadata and catalog-model
 * fields that the text lines leave out.
 */
#include "findings.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "catalog/report_format.h"

namespace {

// An out-of-range enum value falls through the switch and is named "error".
const char* severity_name(Severity s) {
    switch (s) {
        case Severity::Error: return "error";
        case Severity::Warning: return "warning";
        case Severity::Info: return "info";
    }
    return "error";
}

int count_of(const std::vector<Finding>& findings, Severity s) {
    return static_cast<int>(
        std::count_if(findings.begin(), findings.end(), [s](const Finding& f) { return f.severity == s; }));
}

// A line of 0 (or below) marks a whole-file finding, so only the path is printed, as in
// "dir/NICFWData.xml" rather than "dir/NICFWData.xml:0".
std::string location(const std::string& file, long line) {
    return line > 0 ? file + ":" + std::to_string(line) : file;
}

}  // namespace

// The returned reference points into the vector and is valid only until the next add, since
// emplace_back may reallocate.
Finding& CheckResult::add(const std::string& file, long line, Severity severity, std::string code,
                          std::string message) {
    Finding& f = findings.emplace_back();
    f.file = file;
    f.line = line;
    f.severity = severity;
    f.code = std::move(code);
    f.message = std::move(message);
    return f;
}

void CheckResult::settle() {
    std::map<std::string, std::size_t> file_rank;
    // emplace leaves an existing file's rank alone, so each file keeps the rank of its first
    // finding: files "a", "b", "a" get ranks 0, 1.
    for (const Finding& f : findings) file_rank.emplace(f.file, file_rank.size());
    // stable_sort keeps findings on the same file and line in the order they were added.
    // operator[] inserts nothing here because every file was ranked above.
    std::stable_sort(findings.begin(), findings.end(), [&](const Finding& a, const Finding& b) {
        return std::tie(file_rank[a.file], a.line) < std::tie(file_rank[b.file], b.line);
    });
    // Repeats are judged on file, line, code and message only; the first one is kept with its
    // severity and extra fields.
    std::set<std::tuple<std::string, long, std::string, std::string>> seen;
    std::vector<Finding> kept;
    for (Finding& f : findings) {
        if (seen.emplace(f.file, f.line, f.code, f.message).second) kept.push_back(std::move(f));
    }
    findings = std::move(kept);
}

int CheckResult::errors() const { return count_of(findings, Severity::Error); }

int CheckResult::warnings() const { return count_of(findings, Severity::Warning); }

int CheckResult::exit_status() const {
    if (errors() > 0) return 2;
    return warnings() > 0 ? 1 : 0;
}

std::string format_text(const CheckResult& result) {
    std::string out;
    for (const Finding& f : result.findings)
        out += location(f.file, f.line) + ": " + severity_name(f.severity) + ": " + f.code + ": " + f.message + "\n";
    // Plan lines are printed whenever the plan is non-empty, whereas the JSON output includes the
    // plan only when with_plan is set.
    for (const PlanItem& p : result.plan)
        out += location(p.file, p.line) + ": note: plan: device " + shown(p.device) + ": " + p.reason + "\n";
    out += std::to_string(result.errors()) + " errors, " + std::to_string(result.warnings()) + " warnings\n";
    return out;
}

std::string format_json(const CheckResult& result) {
    using Json = nlohmann::ordered_json;
    Json doc;
    doc["findings"] = Json::array();
    for (const Finding& f : result.findings) {
        doc["findings"].push_back({{"file", f.file},
                                   {"line", f.line},
                                   {"severity", severity_name(f.severity)},
                                   {"code", f.code},
                                   {"message", f.message}});
        // A non-empty key_id is what marks a signature finding, so key_id and trusted_comment are
        // written only then.
        if (!f.key_id.empty()) {
            doc["findings"].back()["key_id"] = f.key_id;
            doc["findings"].back()["trusted_comment"] = f.trusted_comment;
        }
        // A serial of 0 means the finding carries no bundle metadata. An empty issue time is
        // written as JSON null.
        if (f.serial != 0) {
            doc["findings"].back()["serial"] = f.serial;
            doc["findings"].back()["issued"] = f.issued.empty() ? Json(nullptr) : Json(f.issued);
            doc["findings"].back()["expires"] = f.expires;
        }
    }
    doc["errors"] = result.errors();
    doc["warnings"] = result.warnings();
    // catalog_models is omitted entirely when the catalog was not read, which is distinct from an
    // empty list.
    if (result.catalog_models) doc["catalog_models"] = *result.catalog_models;
    if (result.with_plan) {
        doc["plan"] = Json::array();
        for (const PlanItem& p : result.plan) {
            doc["plan"].push_back({{"file", p.file},
                                   {"line", p.line},
                                   {"device", p.device},
                                   {"action", p.has_action ? Json(p.action) : Json(nullptr)},
                                   {"flashed", p.flashed},
                                   {"images", p.images},
                                   {"reason", p.reason}});
        }
    }
    // Values from the files may hold bytes that are not UTF-8: replaced, not
    // a reason to fail.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string shown(std::string_view value) { return report_loggable(value); }

// An empty dir yields the bare name. A slash is added only when dir does not already end in one,
// so "b" and "b/" both give "b/NICFWData.xml".
std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}
