#pragma once

// Work evidence: the compact form in which one changed file takes part in the synthesis of a daily
// report. Its safe form is the only shape in which file facts leave the machine.

#include "base/json.h"
#include "report/report_markdown.h"

#include <string>
#include <string_view>
#include <vector>

namespace tallwick {

struct WorkEvidence {
    std::string evidence_id;
    std::string folder;
    std::string status;
    std::string path;       // relative, forward slashes
    std::string file_type;  // extension without the dot, case-folded
    std::string summary;
    std::vector<std::string> keywords{};
    std::string tier;  // "high", "supporting", "noise"

    // {"evidence_id", "folder", "status", "path", "file_type", "summary", "keywords"}, every text
    // passed through safe text or safe prose.
    Json to_ai_dict() const;
};

struct EvidenceStats {
    std::int64_t total = 0;
    std::int64_t high = 0;
    std::int64_t supporting = 0;
    std::int64_t noise = 0;
};

WorkEvidence build_evidence(const AgentChange& change);
std::string classify_evidence(const std::string& path, const std::string& summary);
EvidenceStats count_evidence(const std::vector<WorkEvidence>& evidence);

// High items then supporting ones, in input order; at most `max_batches` batches of `batch_size`.
std::vector<std::vector<WorkEvidence>> select_evidence_batches(const std::vector<WorkEvidence>& evidence,
                                                               int batch_size = 40, int max_batches = 5);

// Machine-absolute paths dropped up to the next white space, then cut to `limit` characters.
std::string safe_text(std::string_view value, std::size_t limit);
// Safe text whose slashes become "：" — never a slash or backslash.
std::string safe_prose(std::string_view value, std::size_t limit);

// The extension of a path's last segment, case-folded, with its dot ("" for ".env" or "name.").
std::string evidence_extension(std::string_view path);

}  // namespace tallwick
