#pragma once

// What callers outside the pipeline (the command line, the web application, the desktop program)
// ask of the daily run. Every operation returns the run as stored when it returns; a run whose
// execution lock is held elsewhere comes back unchanged (pending or running).

#include "base/json.h"
#include "base/time.h"
#include "model/run_vocabulary.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tallwick {

class ReportWriter;

class RunPipeline {
public:
    virtual ~RunPipeline() = default;
    // `report_date` is "YYYY-MM-DD"; `trigger` is "manual" or "scheduled".
    virtual RunRecord run(const std::string& report_date, const std::string& trigger) = 0;
    // The "scheduled" trigger over the given folders only, tolerating folders that fail to scan.
    virtual RunRecord run_selected(const std::string& report_date, const std::vector<std::string>& folder_ids) = 0;
    // Throws KeyError for a run id the store does not hold.
    virtual RunRecord resume(const std::string& run_id) = 0;
    // Marks runs without progress for 10 minutes as recovery_required; 0 while the lock is held.
    virtual std::int64_t recover_interrupted_runs(const NowProvider& now_provider = {}) = 0;
    // Resends one notification ("final" or "failure") by hand; returns the delivery afterwards.
    virtual Json retry_notification(const std::string& run_id, const std::string& kind = "final") = 0;
    // The local report writer of the next WRITE stage; replaced when the output settings change.
    virtual void set_writer(std::shared_ptr<ReportWriter> writer) = 0;
    virtual std::shared_ptr<ReportWriter> writer() const = 0;
};

}  // namespace tallwick
