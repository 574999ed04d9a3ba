// Text kept within a bound: printf-style formatting into a buffer of `cap`
// characters (terminator included), the result cut at cap - 1 characters as
// snprintf would; and a text cut to a number of bytes without splitting a
// UTF-8 sequence.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

std::string format_bounded(std::size_t cap, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
std::string vformat_bounded(std::size_t cap, const char* fmt, va_list ap);

// The longest start of `text` of at most `max` bytes that ends before, not
// inside, a UTF-8 sequence: `text` itself when it is no longer.
std::string_view utf8_prefix(std::string_view text, std::size_t max);
