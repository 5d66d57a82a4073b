#pragma once

// What a daily report may say about the day's work. Claims proposed by the chat service must cite
// evidence of their own batch, synthesis items must cite accepted claims of the same section, and
// every text passes the same guards: no slash or machine path, no number its support lacks, no
// completion wording its support lacks, no outcome that only counts files.

#include "base/json.h"
#include "report/work_evidence.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallwick {

struct WorkClaim {
    std::string claim_id;
    std::string text;
    std::string section;  // outcome, progress, decision, risk, next_step
    std::vector<std::string> evidence_ids;
    std::string confidence;  // high, medium, low

    Json to_json() const;
    bool operator==(const WorkClaim&) const = default;
};

struct WorkSynthesis {
    std::string summary;
    std::vector<std::string> outcomes{};
    std::vector<std::string> key_progress{};
    std::vector<std::string> decisions{};
    std::vector<std::string> risks{};
    std::vector<std::string> next_steps{};

    bool operator==(const WorkSynthesis&) const = default;
};

// Trimmed, then the 600-character safe prose, trimmed again; anything but text is empty.
std::string sanitize_output(const Json& value);
// Sanitisation leaves the trimmed text unchanged.
bool is_clean_text(const std::string& text);

bool introduces_completion(const std::string& text, const std::string& support);
bool has_unsupported_number(const std::string& text, const std::string& support);
bool is_generic_count_outcome(const std::string& text);

std::vector<WorkClaim> normalize_batch_claims(const Json& payload,
                                              const std::map<std::string, WorkEvidence>& evidence_by_id);
std::optional<WorkSynthesis> normalize_final_synthesis(const Json& payload, const std::vector<WorkClaim>& claims);
WorkSynthesis local_synthesis(const std::vector<WorkEvidence>& evidence, const std::vector<WorkClaim>& claims = {});

// Rewrite acceptance of the interactive preview.
std::vector<std::string> protected_fact_tokens(const std::string& text);
std::string accept_path_inference(const Json& candidate, const std::string& supporting_text, std::size_t maximum);
std::string accept_section_rewrite(const std::string& source, const Json& candidate, std::size_t maximum,
                                   const std::string& section, const std::string& supporting_text = "",
                                   bool require_source_facts = true);

}  // namespace tallwick
