// printf-style formatting into a buffer of `cap` characters (terminator
// included): the result is cut at cap - 1 characters, as snprintf would.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

std::string format_bounded(std::size_t cap, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
std::string vformat_bounded(std::size_t cap, const char* fmt, va_list ap);
