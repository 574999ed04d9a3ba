// What the flashing step did with one adapter. The flashing step returns it;
// the upgrade run and the deferred update hand it as it is to the run's
// journal (run_journal.h), which writes the adapter's history record from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct AdapterOutcome {
    enum class Result {
        NotWritten,  // the step found nothing to write (not selected, no entry)
        Flashed,     // both images written
        Failed,      // a check before the writes or a write failed
    };
    Result result = Result::NotWritten;
    // The step's status: 0, or non-zero for a failure (the failed write's
    // result: the tool's exit status, 128 + N for a tool ended by signal N,
    // or 1 for a write that did not run).
    int32_t status = 0;
    // The catalog entry chosen for the adapter, once chosen.
    std::optional<std::size_t> chosen;
    // The tool's exit status of each write that ran, in order.
    std::vector<int> tool_status;
    // Why it failed ("" unless Failed).
    std::string reason;
    // With trusted keys: the SHA-256 (hex) of the proven bytes of each image
    // handed to the tool, by image name.
    std::vector<std::pair<std::string, std::string>> image_sha256;
};
