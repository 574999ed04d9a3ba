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
