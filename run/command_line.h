// Command line of qelvex: the pre-check over the raw words, the usage text
// and the option parsing into the run's options (st.options).
#pragma once

#include "run/run_state.h"

// Results of the pre-check.
inline constexpr int kPrecheckGo = 0;
inline constexpr int kPrecheckRefused = 2;
inline constexpr int kPrecheckBootEnable = 256;

// True for the one command line "qelvex --version", which prints the version
// and ends with status 0; any other word keeps the command line below.
bool asks_for_version(int argc, char** argv);

// Limits the command line to four words, rewrites slash options and fixes the
// report path. 0: go on; 2: refused; 256: the boot-enable form.
int verify_cmd_line_options(int argc, char** pargv, RunState& st);

// Prints the usage text through the console printer.
void usage(const RunState& st);

// Result of option parsing when every option was taken.
inline constexpr int kOptionsParsed = -1;

// Parses the options "hcsFfipydu:" into st.options.given. Returns kOptionsParsed
// when every word was taken, or the exit status (1, after the usage text) for
// -h, -i, an unknown option or a missing -u argument. Starts the parser
// afresh, so it may be called more than once in a process.
int parse_command_line_options(int argc, char** argv, RunState& st);
