// Fuzz target: the probe parsers. The input is read as the EPROM tool's
// version output, as the output of "lspci -nv" and as a sysfs id file.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "common/common_utilities.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

// The input as a stream; nullptr for an empty input (fmemopen needs bytes).
file_ptr_t stream_of(const uint8_t* data, std::size_t size) {
    if (size == 0) return file_ptr_t(std::fopen("/dev/null", "r"));
    return file_ptr_t(fmemopen(const_cast<uint8_t*>(data), size, "r"));
}

bool has_nocase(const std::string& text, const char* word) {
    // Up to the first NUL, as the line scan sees it.
    return strcasestr(std::string(text.c_str()).c_str(), word) != nullptr ||
           (text.find('\0') != std::string::npos && has_nocase(text.substr(text.find('\0') + 1), word));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The id a sysfs id file names: white space, an optional '+', an optional
// "0x", then hexadecimal digits; nullopt for no number or one beyond 32 bits.
std::optional<uint64_t> id_of(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::strchr(" \t\n\v\f\r", text[i]) && text[i] != '\0') ++i;
    if (i < text.size() && text[i] == '+') ++i;
    if (i + 2 < text.size() + 1 && text.compare(i, 2, "0x") == 0 && i + 2 < text.size() && hex_value(text[i + 2]) >= 0)
        i += 2;
    else if (i + 2 < text.size() + 1 && text.compare(i, 2, "0X") == 0 && i + 2 < text.size() &&
             hex_value(text[i + 2]) >= 0)
        i += 2;
    uint64_t v = 0;
    bool any = false;
    for (; i < text.size() && hex_value(text[i]) >= 0; ++i) {
        any = true;
        v = v * 16 + static_cast<uint64_t>(hex_value(text[i]));
        if (v > UINT32_MAX) return std::nullopt;
    }
    if (!any) return std::nullopt;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    {
        file_ptr_t in = stream_of(data, size);
        std::optional<std::string> version;
        const int rc = firmware_version_from_output(in.get(), version);
        FUZZ_CHECK(rc == 0 || rc == 1);
        if (version) {
            FUZZ_CHECK(has_nocase(text, "loader file version"));
            FUZZ_CHECK(version->size() <= kFwVersionMax);
            for (char c : *version) FUZZ_CHECK(c == '.' || c == '/' || (c >= '0' && c <= '9'));
            FUZZ_CHECK((rc == 0) == !version->empty());
        } else {
            FUZZ_CHECK(rc == 1);
        }
    }
    {
        file_ptr_t in = stream_of(data, size);
        std::optional<std::string> type;
        const int rc = card_type_from_output(in.get(), type);
        FUZZ_CHECK(rc == 0 || rc == 1);
        if (type) {
            FUZZ_CHECK(rc == 0);
            FUZZ_CHECK(text.find("Subsystem") != std::string::npos);
            FUZZ_CHECK(!type->empty() && type->size() <= 4);
            FUZZ_CHECK(type->find_first_of(": \0", 0, 3) == std::string::npos);
        }
    }
    {
        file_ptr_t in = stream_of(data, size);
        const uint32_t id = pci_id_from_stream(in.get());
        // The number the file holds, or 0 when it holds none that fits.
        const std::optional<uint64_t> expected = id_of(text);
        FUZZ_CHECK(id == expected.value_or(0) || (id == 0 && !expected));
    }
    return 0;
}
