#pragma once

// The report artifact of a run: the document and the counts that go with it.

#include <cstdint>
#include <string>

namespace tallwick {

struct ReportResult {
    std::string markdown;
    bool degraded = false;
    std::int64_t pending_count = 0;  // changes whose recognition failed and that have no description
    std::int64_t added = 0;
    std::int64_t modified = 0;
    std::int64_t deleted = 0;
    // False for an artifact whose counts were never recorded; the orchestrator repairs those.
    bool metadata_known = true;
    // The text under the outcomes heading; not stored with the artifact.
    std::string work_summary;

    bool operator==(const ReportResult&) const = default;
};

}  // namespace tallwick
