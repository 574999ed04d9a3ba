// Findings of qelvex-check: one per fault, located by file and line, and the
// plan of a deferred update; written as compiler-style lines or as JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Info findings say what is right (a good signature); they count as
// neither errors nor warnings.
enum class Severity { Error, Warning, Info };

struct Finding {
    std::string file;
    long line = 0;  // 0: the finding is about the file as a whole
    Severity severity = Severity::Warning;
    std::string code;
    std::string message;
    // signature-ok only: the key that signed the bundle and the signature's
    // trusted comment, also given on their own in the JSON output.
    std::string key_id;
    std::string trusted_comment;
    // bundle-metadata only: the bundle's signed serial, issue time ("" when
    // not given) and expiry.
    unsigned long long serial = 0;
    std::string issued;
    std::string expires;
};

// What the deferred update (qelvex -u) does with one report device.
struct PlanItem {
    std::string file;
    long line = 0;
    std::string device;
    std::string action;
    bool has_action = false;
    bool flashed = false;
    std::vector<std::string> images;
    std::string reason;
};

struct CheckResult {
    std::vector<Finding> findings;
    // The bundle check only: the adapter keys ("VENID-DEVID-SUBVENID-
    // SUBDEVID-type", ids upper case, type lower case) that the catalog's
    // "nic" elements name, sorted, each once; with a malformed catalog, those
    // before the error. None when the catalog was not read.
    std::optional<std::vector<std::string>> catalog_models;
    bool with_plan = false;
    std::vector<PlanItem> plan;

    // Adds a finding and returns it, for the fields beyond the message.
    Finding& add(const std::string& file, long line, Severity severity, std::string code, std::string message);
    // Orders the findings by file (in the order first met) and line, keeping
    // the order of findings on one line, and drops repeated ones.
    void settle();
    int errors() const;
    int warnings() const;
    // 0 without findings, 1 for warnings only, 2 for any error.
    int exit_status() const;
};

// "PATH:LINE: SEVERITY: CODE: message" lines, the plan as note lines, then
// "N errors, M warnings".
std::string format_text(const CheckResult& result);
// One JSON document: findings, errors, warnings and, with a plan, "plan".
std::string format_json(const CheckResult& result);

// A value as a message may quote it: printable ASCII kept, other bytes as
// \xNN, cut after 64 characters.
std::string shown(std::string_view value);

// DIR joined with a file name as the command line gave DIR.
std::string join_path(const std::string& dir, const std::string& name);
