#include "run/console.h"
#include "run/stop_signal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

void print_message(const RunState& st, std::string_view msg) {
    if (console_silenced(st.options)) return;
    std::fwrite(msg.data(), 1, msg.size(), stdout);
}

void print_msg(const RunState& st, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat_bounded(kMessageSize, fmt, ap);
    va_end(ap);
    print_message(st, s);
}

std::string fw_version_message(const std::string& /*vers_string*/, unsigned /*uNicIdx*/) {
    return "Would you like to flash the firmware?\n";
}

// Reads one answer line of at most kMessageSize - 1 characters. The rest of a
// longer line is consumed, so that it cannot answer the next question.
// Returns nullopt when nothing could be read.
// One byte of the answer from standard input, or EOF. Read unbuffered, so
// that a stop signal that comes while the question waits ends the wait
// (run/stop_signal.h) whatever standard input is.
static int answer_char() {
    for (;;) {
        wait_for_input_or_stop(STDIN_FILENO);
        unsigned char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) return c;
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) return EOF;
        stop_if_signalled();
    }
}

static std::optional<std::string> read_answer_line() {
    constexpr std::size_t limit = kMessageSize - 1;
    stop_if_signalled();
    std::string line;
    int c = EOF;
    while (line.size() < limit) {
        c = answer_char();
        if (c == EOF) break;
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    if (line.empty()) return std::nullopt;
    if (line.size() == limit && line.back() != '\n') {
        while ((c = answer_char()) != EOF && c != '\n') {
        }
    }
    // The answer is a C text: it ends at the first NUL byte.
    line.resize(std::strlen(line.c_str()));
    return line;
}

int32_t nfwu_yesno(RunState& st, const std::string& prompt, int32_t /*sil_ans*/, int32_t /*frc_ans*/,
                   int32_t def_ans, const char* yorn) {
    if (answers_yes_unasked(st.options)) return ANSWER_YES;

    std::string visible = format_bounded(kMessageSize, "%s y/n/q (%s):", prompt.c_str(), yorn);
    print_message(st, visible);
    std::fflush(stdout);

    std::optional<std::string> answer = read_answer_line();
    if (!answer) {
        print_message(st, "Unknown input problem!\nQuit...\n");
        return ANSWER_QUIT;
    }
    log_zavorara_event(st.log, TAG_INFO,
                       format_bounded(kMessageSize, "%s %s\n", visible.c_str(), answer->c_str()));

    std::size_t len = answer->size();
    if (!answer->empty() && answer->back() == '\n') answer->pop_back();
    if (len == 1) return def_ans;

    const std::string& a = *answer;
    if (a == "y" || a == "yes" || a == "Y" || a == "Yes" || a == "YES") return ANSWER_YES;
    if (a == "q" || a == "Q" || a == "Quit" || a == "QUIT" || a == "quit") return ANSWER_QUIT;
    if (a == "c" || a == "C") return ANSWER_C;
    return ANSWER_NO;
}

void log_zavorara_event(EventLog& log, const char* tag, std::string_view text) {
    if (!log.enabled || log.stream == nullptr) return;
    std::time_t now = std::time(nullptr);
    char stamp[64] = {};
    if (ctime_r(&now, stamp) == nullptr) stamp[0] = '\0';
    stamp[std::strcspn(stamp, "\n")] = '\0';
    std::fprintf(log.stream, "%s [%s] ", tag, stamp);
    std::fwrite(text.data(), 1, text.size(), log.stream);
    std::fputc('\n', log.stream);
    std::fflush(log.stream);
}

void log_event(EventLog& log, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text = n > 0 ? vformat_bounded(static_cast<std::size_t>(n) + 1, fmt, ap) : std::string();
    va_end(ap);
    log_zavorara_event(log, tag, text);
}

void event_logging_on(EventLog& log) { log.enabled = true; }
void event_logging_off(EventLog& log) { log.enabled = false; }

void open_event_log(EventLog& log, int line) {
    // Close-on-exec: the tools the utility runs do not inherit the log.
    std::FILE* f = std::fopen(g_EventLogFile, "ae");
    if (f == nullptr) {
        int err = errno;
        std::fflush(stdout);
        std::fprintf(stderr, "FWUPG_ERROR: could not open %s (%d), %s,%d\n", g_EventLogFile, err, "dediv_ZED",
                     line);
        throw RunStop{1, std::string("the event log ") + g_EventLogFile + " could not be opened: " + std::strerror(err)};
    }
    if (log.stream) std::fclose(log.stream);
    log.stream = f;
}

std::string format_mac(std::string_view pStrTok) {
    static constexpr std::size_t positions[] = {0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16};
    std::string mac;
    for (std::size_t p : positions) {
        if (p >= pStrTok.size() || pStrTok[p] == '\0') break;
        mac.push_back(pStrTok[p]);
    }
    return mac;
}
