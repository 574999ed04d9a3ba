// The run history a test's host holds: its records as JSON, and those of one
// kind.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "simhost.h"

namespace history_test {

// Every line of the host's history.jsonl, in order.
inline std::vector<nlohmann::json> history_of(const simhost::Host& host) {
    std::vector<nlohmann::json> records;
    std::ifstream in(host.state_dir() / "history.jsonl");
    for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
    return records;
}

// The records whose "record" is `kind` ("run", "adapter", "discovery", ...).
inline std::vector<nlohmann::json> of_kind(const std::vector<nlohmann::json>& records, const std::string& kind) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& r : records)
        if (r.at("record") == kind) out.push_back(r);
    return out;
}

}  // namespace history_test
