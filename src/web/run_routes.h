#pragma once

// The runs API: the automation status with the latest run, the list of recent runs, starting
// today's run, resuming a stopped run, retrying a notification, a test notification, and opening a
// run's report. Its core is the public run object: a bounded, path-free view of a run with its
// counts, delivery states and a diagnosis in plain Chinese.

#include "base/json.h"
#include "base/time.h"
#include "model/run_vocabulary.h"
#include "services/agent_services.h"
#include "store/run_store.h"

namespace tallwick::web {

class WebApplication;

// The public run object; `now` ends the duration of an active run.
Json serialize_run(const RunRecord& run, const AgentServices& agent, const DateTime& now);
// The same with the run's overview and its verified report name already found (the run list
// reads them for all its runs at once).
Json serialize_run(const RunRecord& run, const AgentServices& agent, const DateTime& now, const RunOverview& overview,
                   const std::string& report_name);

void register_run_routes(WebApplication& app);

}  // namespace tallwick::web
