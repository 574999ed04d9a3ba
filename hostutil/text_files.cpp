// Text file utilities of the host utility library: the line reader, the
// token collector, trimming and Linux distribution detection, and the
// helpers its units share (the command pipe, the allocation failure).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "hostutil/host_utilities.h"

namespace {


// Release files tried in this order; the first that opens is the one read.
constexpr std::array<const char*, 3> kReleaseFiles = {"/etc/redhat-release", "/etc/SuSE-release",
                                                      "/etc/SUSE-release"};

// The leading decimal number of the text as atoi reads it (white space, a
// sign, digits), held to the signed 32-bit range.
int32_t leading_number(std::string_view text) {
    std::string digits(text);
    long long value = std::strtoll(digits.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The leading number of the text right after `marker`, when it occurs.
void version_after(const std::string& line, std::string_view marker, int32_t& pversion) {
    std::size_t at = line.find(marker);
    if (at != std::string::npos) pversion = leading_number(std::string_view(line).substr(at + marker.size()));
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

// ---- Helpers shared by the library's units -----------------------------------

command_pipe::command_pipe(const std::string& command) {
    ChildPlan plan;
    plan.path = "/bin/sh";
    plan.argv = {"sh", "-c", command};
    plan.capture_output = true;
    child_ = std::make_unique<child_process>(plan);
    if (!child_->started()) child_.reset();
}

int command_pipe::close() {
    if (!child_) return -1;
    const ChildEnd& end = child_->wait();
    const int status = end.fate == ChildEnd::Fate::lost ? -1 : end.wait_status;
    child_.reset();
    return status;
}

[[noreturn]] void malloc_failed(const char* unit, int line) {
    int err = errno;
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR: malloc failed (errno=%d), %s,%d\n", err, unit, line);
    std::abort();
}

// ---- Line reader ---------------------------------------------------------------

void alloc_read_a_line_vars(read_a_line_vars_t& vars) {
    vars.pfile.reset();
    vars.pa_line = std::string();
    vars.line_len = 0;
}

ssize_t read_a_line(const std::string& pfile_name, read_a_line_vars_t& vars) {
    if (!vars.pfile) {
        vars.pfile.reset(std::fopen(pfile_name.c_str(), "r"));
        if (!vars.pfile) return -1;
    }
    try {
        bool got = read_stream_line(vars.pfile.get(), vars.pa_line);
        vars.line_len = vars.pa_line.capacity();
        if (!got) return -1;
    } catch (const std::bad_alloc&) {
        // A line that does not fit in memory ends the reading like a read error.
        vars.line_len = vars.pa_line.capacity();
        return -1;
    }
    return static_cast<ssize_t>(vars.pa_line.size());
}

void free_read_a_line_vars(read_a_line_vars_t& vars) {
    if (!vars.pfile) return;
    alloc_read_a_line_vars(vars);
}

// ---- Token lines ----------------------------------------------------------------

int32_t read_tokens(const std::string& pfile_name, std::string_view ptoken_to_match, int32_t remove_nl,
                    std::vector<std::string>& ppptokens_found, int32_t& ptoken_count) {
    ptoken_count = 0;
    ppptokens_found = std::vector<std::string>();

    read_a_line_vars_t vars;
    alloc_read_a_line_vars(vars);
    while (read_a_line(pfile_name, vars) >= 0) {
        const std::string& line = vars.pa_line;
        std::size_t token_at = line.find(ptoken_to_match);
        if (token_at == std::string::npos) continue;
        std::size_t hash_at = line.find('#');
        if (hash_at != std::string::npos && hash_at < token_at) continue;
        std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) start = line.size();
        if (line.compare(start, ptoken_to_match.size(), ptoken_to_match) != 0) continue;

        if (ptoken_count == INT32_MAX) break;
        try {
            ppptokens_found.push_back(line);
        } catch (const std::bad_alloc&) {
            // Out of memory: the list keeps the lines collected so far.
            break;
        }
        if (remove_nl != 0 && ppptokens_found.back().ends_with('\n')) ppptokens_found.back().pop_back();
        ++ptoken_count;
    }
    free_read_a_line_vars(vars);
    return ptoken_count;
}

void free_read_tokens(std::vector<std::string>& ppplines, int32_t count) {
    std::size_t n = count > 0 ? std::min(static_cast<std::size_t>(count), ppplines.size()) : 0;
    for (std::size_t i = 0; i < n; ++i) ppplines.pop_back();
    ppplines = std::vector<std::string>();
}

void trim_chars(std::string& pstring, std::string_view ptrim) {
    if (ptrim.empty()) return;
    std::size_t first = pstring.find_first_not_of(ptrim);
    if (first == std::string::npos) {
        pstring.clear();
        return;
    }
    std::size_t last = pstring.find_last_not_of(ptrim);
    pstring = pstring.substr(first, last - first + 1);
}

// ---- Distribution detection -----------------------------------------------------

int32_t detect_linux_distro(linux_distro_name_t& pname, linux_distro_type_t& ptype, int32_t& pversion,
                            std::optional<std::string>* ppofficial_distro_name, const host_root_t& root) {
    pname = unknown_distro;
    ptype = unknown_distro_type;
    pversion = 0;

    read_a_line_vars_t vars;
    alloc_read_a_line_vars(vars);
    bool have_line = false;
    for (const char* release_file : kReleaseFiles) {
        // Once a file is open the reader stays on it: a file that opens but
        // holds no line ends the search.
        if (read_a_line(root(release_file), vars) >= 0) {
            have_line = true;
            break;
        }
    }
    if (!have_line) {
        free_read_a_line_vars(vars);
        return 1;
    }

    std::string line = vars.pa_line;
    if (ppofficial_distro_name != nullptr) {
        std::string official = line;
        trim_chars(official, " \t\n");
        *ppofficial_distro_name = std::move(official);
    }
    for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    int32_t result = 0;
    if (contains(line, "RED HAT")) {
        pname = rh_distro;
        if (contains(line, "LINUX AS"))
            ptype = rh_as;
        else if (contains(line, "LINUX ES"))
            ptype = rh_es;
        else if (contains(line, "LINUX WS"))
            ptype = rh_ws;
        version_after(line, " RELEASE ", pversion);
    } else if (contains(line, "SUSE")) {
        pname = suse_distro;
        ptype = suse_es;
        version_after(line, " SERVER ", pversion);
    } else if (contains(line, "FEDORA CORE")) {
        pname = fedora_core_distro;
        version_after(line, " RELEASE ", pversion);
    } else {
        result = 1;
    }
    free_read_a_line_vars(vars);
    return result;
}
