#pragma once

// What a notification says about one run: its date, outcome and counts.

#include <cstdint>
#include <string>

namespace tallwick {

struct RunSummary {
    std::string report_date;
    std::string status;  // a stored run status ("success", "degraded", "failed", ...)
    std::int64_t folder_count = 0;
    std::int64_t added = 0;
    std::int64_t modified = 0;
    std::int64_t deleted = 0;
    std::int64_t pending_count = 0;  // changes whose recognition failed
    std::string error_message;      // shown only for failures, and only when it is a stage message
};

}  // namespace tallwick
