// Where a flashing run writes down what it did, as it does it: the outcome of
// each adapter as soon as it is known, why the run stops before its last
// adapter, and the moment an adapter's second write succeeded. The run
// reaches it through RunState::recorder (null outside a recorded run); main
// hands it the run history's recorder, tests a fake that keeps what it is
// told.
#pragma once

#include <optional>
#include <string>

#include "records/history.h"
#include "run/adapter_outcome.h"
#include "run/run_state.h"

class RunJournal {
public:
    virtual ~RunJournal() = default;
    // One adapter's outcome. `offered` and `chosen` override what the
    // adapter's catalog entries say (the deferred update knows them from the
    // report and its catalog lookup). `outcome`: what the flashing step did
    // with it, for a flashed or failed adapter; null otherwise.
    virtual void adapter(RunState& st, const nic_info& nic, AdapterResult result, const std::string& reason,
                         const std::optional<std::string>& offered, const std::optional<std::string>& chosen,
                         const AdapterOutcome* outcome) = 0;
    // Why the run stops before its last adapter (the operator quit, a signal).
    virtual void set_stop_reason(const std::string& reason) = 0;
    // Both images of an adapter are written.
    virtual void adapter_written(RunState& st) = 0;
};
