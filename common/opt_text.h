// A text that may be absent: std::nullopt is absent, an empty string is an
// empty text. Catalog entries, adapter records and report rows use it alike.
#pragma once

#include <optional>
#include <string>

using OptText = std::optional<std::string>;
