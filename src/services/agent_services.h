#pragma once

// The wired service bundle of the agent: built once per process from a runtime root and a loaded
// configuration, then shared by every entry. Services join the bundle as they are built.

#include "notify/notifier.h"
#include "pipeline/run_pipeline.h"
#include "review/review_preparer.h"

#include <memory>

namespace tallwick {

struct AgentServices {
    std::shared_ptr<RunPipeline> orchestrator;
    std::shared_ptr<Notifier> notifier;
    std::shared_ptr<ReviewPreparer> review_service;  // may be absent
};


}  // namespace tallwick
