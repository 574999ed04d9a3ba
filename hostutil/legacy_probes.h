// Older probes kept for the maker's other host tools: a shell command runner,
// a command that leaves its answer in a data file, and the running version
// pass over the adapter table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "run/run_state.h"

// Prints the command and a blank on stdout, runs it through the shell and
// returns its exit status (0 to 255): 255 when no shell could be started,
// 128 + the signal number when it was ended by a signal.
int32_t do_command(const std::string& command);

// Clears data, runs cmd and reads the first token (cut at the first blank
// after leading blanks) of the first line of dataFile, at most datasize - 1
// characters. `delimiter` is accepted and not consulted. Returns 0, the
// command's status when that is not 0, or 2 when dataFile cannot be opened.
int32_t get_tool_info(RunState& st, const std::string& cmd, std::string& data, std::size_t datasize,
                      const std::string& dataFile, std::string_view delimiter);

// Parses the version text of every adapter of the table into its running
// triple and marks it known. Returns 0.
int32_t current_nic_fw(RunState& st);
