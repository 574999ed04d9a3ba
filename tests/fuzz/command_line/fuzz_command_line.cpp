// Fuzz target: the command line. The input is split at line breaks into the
// words after the program name; the pre-check and the option parsing run
// over them as main() runs them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "run/command_line.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

constexpr std::size_t kMaxWords = 6;  // beyond the four the pre-check takes
constexpr int32_t kOptionBits = 0x7f;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The usage text and the parser's complaints are not what is checked.
    silence_stdout();
    opterr = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    std::vector<std::string> given = {"qelvex"};
    while (!in.empty() && given.size() < kMaxWords + 1) given.push_back(in.text('\n'));

    // Words as the process receives them: separate, writable, NUL-terminated.
    std::vector<std::vector<char>> storage;
    for (const std::string& w : given) storage.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::vector<char*> pointers = argv;
    const int argc = static_cast<int>(given.size());

    RunState st;
    const int pre = verify_cmd_line_options(argc, argv.data(), st);
    FUZZ_CHECK(pre == kPrecheckGo || pre == kPrecheckRefused || pre == kPrecheckBootEnable);
    if (argc > 4) FUZZ_CHECK(pre == kPrecheckRefused);
    if (pre == kPrecheckBootEnable) FUZZ_CHECK(argc == 4);

    // Only a slash in front of the first or second word may have turned
    // into a hyphen; nothing else of the words changed.
    for (int i = 0; i < argc; ++i) {
        const std::string now(argv[i]);
        const std::string before = std::string(given[i].c_str());
        FUZZ_CHECK(now.size() == before.size());
        if (now != before) {
            FUZZ_CHECK(i == 1 || i == 2);
            FUZZ_CHECK(before[0] == '/' && now[0] == '-' && now.size() == 2 && now.substr(1) == before.substr(1));
        }
    }

    // The report path: the default for one word, the second word for two,
    // within its limit; empty otherwise.
    if (pre == kPrecheckGo) {
        if (argc == 2) FUZZ_CHECK(st.options.report_path == g_XMLDiscoveryReportDefault);
        if (argc == 3) FUZZ_CHECK(st.options.report_path == argv[2]);
        if (argc == 1) FUZZ_CHECK(st.options.report_path.empty());
        FUZZ_CHECK(st.options.report_path.size() <= kPathSize - 1);
    } else {
        return 0;
    }

    // Twice: the parser starts afresh each time and comes to the same end.
    int32_t first_flags = 0;
    int first_status = 0;
    for (int round = 0; round < 2; ++round) {
        RunState again;
        again.options.report_path = st.options.report_path;
        const int status = parse_command_line_options(argc, argv.data(), again);
        FUZZ_CHECK(status == kOptionsParsed || status == 1);
        FUZZ_CHECK((again.options.given & ~kOptionBits) == 0);
        // The words stay in their places (no permutation by the parser).
        FUZZ_CHECK(std::vector<char*>(argv.begin(), argv.end()) == pointers);
        if (round == 0) {
            first_flags = again.options.given;
            first_status = status;
        } else {
            FUZZ_CHECK(again.options.given == first_flags && status == first_status);
        }
    }
    // Every option bit set comes from a word that names the letter.
    auto named = [&](char letter) {
        for (int i = 1; i < argc; ++i) {
            if (argv[i][0] == '-' && std::strchr(argv[i] + 1, letter) != nullptr) return true;
        }
        return false;
    };
    const struct {
        int32_t bit;
        const char* letters;
    } kBits[] = {{FLAG_SHOW_CURRENT, "c"}, {FLAG_SILENT, "s"},         {FLAG_FORCE, "fF"}, {FLAG_OPT_P, "p"},
                 {FLAG_ASSUME_DEFAULT, "y"}, {FLAG_DISCOVER, "d"}, {FLAG_FROM_REPORT, "u"}};
    for (const auto& b : kBits) {
        if (first_flags & b.bit) FUZZ_CHECK(named(b.letters[0]) || (b.letters[1] && named(b.letters[1])));
    }
    return 0;
}
