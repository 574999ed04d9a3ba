// Console printer, yes/no prompt, event log and the small text helpers the
// flows share.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "common/format_bounded.h"
#include "run/run_state.h"

// Event tags, 11 characters each.
inline constexpr const char* TAG_INFO = "[INFO]     ";
inline constexpr const char* TAG_WARNING = "[WARNING]  ";
inline constexpr const char* TAG_ERROR = "[ERROR]    ";

// Prompt answer codes.
inline constexpr int32_t ANSWER_YES = 0;
inline constexpr int32_t ANSWER_NO = 1;
inline constexpr int32_t ANSWER_QUIT = 2;
inline constexpr int32_t ANSWER_C = 3;


// Writes msg to stdout unchanged unless the run is silent, writes a report or
// updates from a report.
void print_message(const RunState& st, std::string_view msg);
// Formats into the 500-character message line and prints it.
void print_msg(const RunState& st, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Yes/no prompt: 0 yes, 1 no, 2 quit, 3 "c".
int32_t nfwu_yesno(RunState& st, const std::string& prompt, int32_t sil_ans, int32_t frc_ans, int32_t def_ans,
                   const char* yorn);

// "Would you like to flash the firmware?\n"
std::string fw_version_message(const std::string& vers_string, unsigned uNicIdx);

// Appends one event line "%s [%s] %s\n" and flushes.
void log_zavorara_event(EventLog& log, const char* tag, std::string_view text);
// Formats the message (no size limit of its own) and logs it.
void log_event(EventLog& log, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void event_logging_on(EventLog& log);
void event_logging_off(EventLog& log);

// Opens "dediv_ZED.log" for appending; on failure prints the FWUPG_ERROR line
// with `line` and ends the run with status 1 (throws RunStop).
void open_event_log(EventLog& log, int line);

// The site number each mode's open_event_log names in its failure line.
inline constexpr int kLogSiteUpgrade = 323;          // the upgrade run
inline constexpr int kLogSiteListing = 814;          // -c
inline constexpr int kLogSiteDiscovery = 2037;       // -d
inline constexpr int kLogSiteDeferredUpdate = 2868;  // -u

// Compacts a MAC text "00:11:75:4a:bc:de" to "0011754abcde": the characters
// at the twelve digit positions, up to the end of the text.
std::string format_mac(std::string_view pStrTok);
