/*
 * Formats into a fixed-size buffer and returns the text cut to fit, and cuts a text to a byte
 * count without splitting a UTF-8 character.
 */
#include "common/format_bounded.h"

#include <cstdio>
#include <vector>

std::string vformat_bounded(std::size_t cap, const char* fmt, va_list ap) {
    if (cap == 0) return {};
    std::vector<char> buf(cap);
    int n = std::vsnprintf(buf.data(), cap, fmt, ap);
    if (n < 0) return {};
    return std::string(buf.data());
}

std::string format_bounded(std::size_t cap, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat_bounded(cap, fmt, ap);
    va_end(ap);
    return s;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}
