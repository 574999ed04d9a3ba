// Byte substitution codec for the names kept in the adapter hardware
// database: every byte value is replaced through a fixed table, and the
// decoding table undoes the encoding for all 256 values.
#pragma once

#include <cstdint>
#include <span>

// Replace the first `len` bytes of pstring in place (never more than the
// span holds; nothing for len 0 or less). No terminator is written.
void encode_string(std::span<char> pstring, int32_t len);
void decode_string(std::span<char> pstring, int32_t len);
