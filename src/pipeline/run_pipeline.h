#pragma once

// What callers outside the pipeline ask of the daily run: start (or continue) the run of a date,
// and resume a stopped run. Both return the run as stored when they return; a run whose execution
// lock is held elsewhere comes back unchanged (pending or running).

#include "config/run_vocabulary.h"

#include <string>

namespace tallwick {

class RunPipeline {
public:
    virtual ~RunPipeline() = default;
    // `report_date` is "YYYY-MM-DD"; `trigger` is "manual" or "scheduled".
    virtual RunRecord run(const std::string& report_date, const std::string& trigger) = 0;
    // Throws KeyError for a run id the store does not hold.
    virtual RunRecord resume(const std::string& run_id) = 0;
};

}  // namespace tallwick
