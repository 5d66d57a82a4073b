#pragma once

// The derived metadata of one analysed document. It never carries the document's text: only a
// type, a one-line summary, keywords, a status and an error code survive an analysis.

#include <string>
#include <vector>

namespace tallwick {

struct FileAnalysis {
    std::string file_type;              // "docx", "pdf", "code", "unknown", ...
    std::string summary;                // one line, at most the analysis's character limit
    std::vector<std::string> keywords;  // at most 8, most frequent first
    std::string status;                 // "analyzed", "metadata_only", "skipped", "unavailable"
    std::string error_code;             // empty for analyzed and metadata_only

    bool operator==(const FileAnalysis&) const = default;
};

}  // namespace tallwick
