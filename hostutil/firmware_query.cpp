// Firmware value query through the maker's query tool in the tool directory.
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "hostutil/host_utilities.h"

namespace {

constexpr const char* kQueryToolCommand = "./nic_fw/quarvell -d ";
constexpr const char* kPipeFailure =
    "\n In popen for quarvell fork(2) or pipe(2) calls fail,                 or cannot allocate memory. \n\n";

// The device name goes into a shell command: only names made of letters,
// digits and the punctuation of interface names and PCI addresses are run,
// and never one that starts with '-', which the tool would read as an option.
bool safe_device_name(const std::string& name) {
    if (name.empty() || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '_' || c == '-';
    });
}

}  // namespace

int32_t get_firmware_info(const std::string& pif, std::optional<std::string>& ppfw,
                          std::string_view fw_match_pattern) {
    if (!safe_device_name(pif)) return 1;
    const std::string command = kQueryToolCommand + pif + " q 2>&1";
    // The command must fit its line whole: a cut command is never run.
    if (command.size() > kQueryCommandSize - 1) return 1;

    // The pattern as its 500-character buffer holds it.
    std::string pattern(fw_match_pattern.substr(0, kQueryCommandSize - 1));
    pattern.resize(std::strlen(pattern.c_str()));

    command_pipe out(command);
    if (!out) {
        std::fputs(kPipeFailure, stderr);
        return 1;
    }

    std::array<char, kPieceSize> piece;
    while (std::fgets(piece.data(), static_cast<int>(piece.size()), out.get())) {
        if (strcasestr(piece.data(), pattern.c_str()) == nullptr) continue;

        // The value follows the pattern and one separator at the start of
        // the piece; blanks are dropped and the last character (normally the
        // line end) goes.
        ppfw.emplace();
        const std::size_t len = std::strlen(piece.data());
        std::string value;
        for (std::size_t i = pattern.size() + 1; i < len; ++i) {
            if (piece[i] != ' ') value.push_back(piece[i]);
        }
        if (!value.empty()) value.pop_back();
        if (value.size() > kQueryValueSize - 1) value.resize(kQueryValueSize - 1);
        *ppfw = value;
        out.close();
        return value.empty() ? 1 : 0;
    }
    out.close();
    return 1;
}
