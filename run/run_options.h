// What the command line asked a run to do: the option bits, the one mode the
// run carries out, and the rules that read them. The command line fills the
// options once, before any mode runs; the flows only read them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---- Option bits ------------------------------------------------------------------
// The option bits keep the values of the low byte of the run-state flag word;
// they live in RunOptions::given, set once by the command line (the outcome
// bits of the second byte are in run/run_state.h).
inline constexpr int32_t FLAG_SHOW_CURRENT = 0x0001;    // -c
inline constexpr int32_t FLAG_SILENT = 0x0002;          // -s
inline constexpr int32_t FLAG_FORCE = 0x0004;           // -f, -F
inline constexpr int32_t FLAG_OPT_P = 0x0008;           // -p
inline constexpr int32_t FLAG_ASSUME_DEFAULT = 0x0010;  // -y
inline constexpr int32_t FLAG_DISCOVER = 0x0020;        // -d
inline constexpr int32_t FLAG_FROM_REPORT = 0x0040;     // -u

// The one mode a run carries out, in the order the command line picks it.
enum class RunMode {
    ShowCurrent,  // -c: the listing
    Discover,     // -d: the discovery report
    FromReport,   // -u: the deferred update
    Upgrade,      // none of them: the upgrade run
};

// What the command line asked for, parsed once before any mode runs and not
// changed afterwards.
struct RunOptions {
    int32_t given = 0;  // the option bits FLAG_SHOW_CURRENT .. FLAG_FROM_REPORT given
    // Path of the discovery report (at most kPathSize - 1 characters), from
    // the pre-check.
    std::string report_path;
    // The PCI addresses a run is limited to; empty: every adapter. No option
    // sets it yet.
    std::vector<std::string> adapters;

    // Whether any of the option bits was given.
    bool has(int32_t options) const { return (given & options) != 0; }
};

// The rules that read the options.
RunMode run_mode(const RunOptions& options);
// -s, -d and -u: the console printer prints nothing.
inline bool console_silenced(const RunOptions& o) { return o.has(FLAG_SILENT | FLAG_FROM_REPORT | FLAG_DISCOVER); }
// -s and -y: every question is answered yes without asking.
inline bool answers_yes_unasked(const RunOptions& o) { return o.has(FLAG_SILENT | FLAG_ASSUME_DEFAULT); }
// The silent upgrade without -f: an adapter that already runs the newest
// catalog firmware is skipped instead of asked about (as long as the run has
// no outcome yet, see is_FW_needed). Named by the options it reads, so that
// an option added later does not turn -s into -s -f.
inline bool skips_current_adapters(const RunOptions& o) {
    return run_mode(o) == RunMode::Upgrade && o.has(FLAG_SILENT) && !o.has(FLAG_FORCE);
}
