/*
 * Builds a run's daily report from what the store holds. collect_changes turns each folder's saved
 * change set into numbered AgentChange items, each with a recognition taken from archived
 * analyses. generate either renders those items directly or, when a chat client is set, passes
 * them through generate_with_claims. That step asks the client for evidence-bound claims batch by
 * batch and filters them with the work_claims guards. It then asks for a final synthesis and
 * merges it with a locally built one before rendering. select_relevant_memories and memory_summary
 * supply the memory context sent with each claims request, drawn from earlier reports of the same
 * projects.
 */
#include "report/stored_report_service.h"

#include "analysis/file_analyzer.h"
#include "base/regex.h"
#include "base/text.h"
#include "scan/scan_codec.h"

#include <algorithm>
#include <set>

namespace tallwick {

StoredReportService::StoredReportService(std::shared_ptr<RunStore> store, std::shared_ptr<AIClient> ai_client)
    : store_(std::move(store)), ai_client_(std::move(ai_client)) {}

void StoredReportService::set_ai_client(std::shared_ptr<AIClient> client) { ai_client_.set(std::move(client)); }

std::shared_ptr<AIClient> StoredReportService::ai_client() const { return ai_client_.get(); }

std::vector<AgentChange> StoredReportService::collect_changes(const std::string& run_id) const {
    std::vector<AgentChange> changes;
    // One counter runs across the whole run, so item ids are unique across folders and statuses.
    // Within a folder the added files come first, then the modified ones, then the deleted ones,
    // each group sorted by path.
    std::int64_t next_id = 0;
    for (const Json& row : store_->list_folder_changes(run_id)) {
        const ChangeSet set = decode_changes(row["changes_json"].get<std::string>());
        // A folder on its first scan is skipped entirely, so no file seen by a first scan appears
        // in the report.
        if (set.is_first_run) continue;
        const std::string folder_id = row["folder_id"].get<std::string>();
        const std::string folder_name = row["folder_name"].get<std::string>();
        const std::filesystem::path folder_path = row["folder_path"].get<std::string>();
        for (const auto& [status, list] : {std::pair{"added", &set.added}, std::pair{"modified", &set.modified},
                                           std::pair{"deleted", &set.deleted}}) {
            std::vector<const FileEntry*> sorted;
            for (const FileEntry& e : *list) sorted.push_back(&e);
            // Sorting by path fixes the order that item ids and the rendered lines follow,
            // whatever order the decoded set holds.
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const FileEntry* a, const FileEntry* b) { return a->path < b->path; });
            // The stored analyses of the list's documents, read in one go.
            std::vector<std::pair<std::string, std::string>> keys;
            // key_of[i] is the position of entry i in keys, or SIZE_MAX when no analysis is looked
            // up (deleted files and files whose extension is not analyzable). Example: sorted
            // paths a, b, c where only a and c are analyzable give keys [a, c] and key_of [0, MAX,
            // 1].
            std::vector<std::size_t> key_of(sorted.size(), SIZE_MAX);
            for (std::size_t i = 0; i < sorted.size(); ++i) {
                if (std::string(status) != "deleted" && is_analyzable_extension(file_extension(sorted[i]->path))) {
                    key_of[i] = keys.size();
                    keys.emplace_back(sorted[i]->path, sorted[i]->sha256);
                }
            }
            // The result is indexed through key_of, so it is expected to hold one entry per key,
            // in key order; an empty optional means nothing is stored for that path and hash.
            const std::vector<std::optional<Json>> analyses = store_->get_file_analyses(folder_id, keys);
            for (std::size_t i = 0; i < sorted.size(); ++i) {
                const FileEntry* entry = sorted[i];
                AgentChange change;
                change.item_id = next_id++;
                change.folder_name = folder_name;
                change.status = status;
                change.path = entry->path;
                change.absolute_path = folder_path / entry->path;
                change.project_id = folder_id;
                const std::string ext = file_extension(entry->path);
                RecognitionResult recognition;
                // Three cases. An entry that was not looked up is record-only, using the extension
                // without its first character, or "unknown" when there is none. An entry that was
                // looked up and found is rebuilt from the stored fields. An entry that was looked
                // up but not found is treated as a failed recognition.
                if (key_of[i] == SIZE_MAX) {
                    recognition = record_only_recognition(ext.empty() ? "unknown" : ext.substr(1));
                } else if (const std::optional<Json>& stored = analyses[key_of[i]]) {
                    std::vector<std::string> keywords;
                    for (const Json& k : (*stored)["keywords"]) keywords.push_back(k.get<std::string>());
                    recognition = recognition_from_analysis(FileAnalysis{
                        (*stored)["file_type"].get<std::string>(), (*stored)["summary"].get<std::string>(), keywords,
                        (*stored)["status"].get<std::string>(), (*stored)["error_code"].get<std::string>()});
                } else {
                    recognition = failed_recognition(ext.substr(1));
                }
                change.recognition_state = recognition.state;
                change.recognition_label = recognition.label;
                change.analysis_summary = recognition.summary;
                change.analysis_keywords = recognition.keywords;
                changes.push_back(std::move(change));
            }
        }
    }
    return changes;
}

ReportResult StoredReportService::generate(const std::string& run_id, const std::string& report_date) {
    const std::vector<AgentChange> changes = collect_changes(run_id);
    // An empty run still goes through the same validation and rendering, with no items.
    if (changes.empty()) return build_daily_report(report_date, {});
    // The client is read once, so the whole generation uses one client even if set_ai_client
    // replaces it meanwhile.
    const std::shared_ptr<AIClient> client = ai_client();
    // Without a chat service: one group per folder, no descriptions and no summary.
    if (!client) return build_daily_report(report_date, changes);
    return generate_with_claims(*client, report_date, changes);
}

namespace {

// The summary and the single outcome both carry the same fixed notice text.
WorkSynthesis fixed_synthesis(const char* text) {
    WorkSynthesis s;
    s.summary = text;
    s.outcomes = {text};
    return s;
}

// The final lists first, then the local ones, without repeats ignoring case, at most 8.
std::vector<std::string> merge_lists(const std::vector<std::string>& first, const std::vector<std::string>& second) {
    text::DistinctTexts merged(8);
    for (const auto* list : {&first, &second}) {
        for (const std::string& item : *list) merged.add(item);
    }
    return merged.items();
}

// Each item is escaped and prefixed with "- ", and the items are joined by newlines; an empty list
// gives an empty string.
std::string bullet_lines(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "- " : "\n- ") + escape_markdown(item);
    return out;
}

}  // namespace

ReportResult StoredReportService::generate_with_claims(const AIClient& client, const std::string& report_date,
                                                       const std::vector<AgentChange>& changes) {
    std::vector<WorkEvidence> evidence;
    std::map<std::string, std::string> projects;
    // There is one evidence record per change, in change order; projects keeps the first folder
    // name seen for each project id.
    for (const AgentChange& change : changes) {
        evidence.push_back(build_evidence(change));
        projects.emplace(change.project_id, change.folder_name);
    }
    // The memory context is computed once and sent unchanged with every batch request.
    const Json memory_context = select_relevant_memories(*store_, projects, evidence, report_date);
    const EvidenceStats stats = count_evidence(evidence);

    std::vector<WorkClaim> claims;
    bool failed = false;
    bool empty = false;
    // Each batch is sent on its own, and by_id holds only that batch's evidence, so a claim citing
    // evidence from another batch is rejected. A batch with no answer marks the run as failed, but
    // the remaining batches still run.
    for (const auto& batch : select_evidence_batches(evidence)) {
        std::map<std::string, WorkEvidence> by_id;
        Json items = Json::array();
        for (const WorkEvidence& e : batch) {
            by_id.emplace(e.evidence_id, e);
            items.push_back(e.to_ai_dict());
        }
        const std::optional<Json> answer = client.generate_work_claims(report_date, items, memory_context);
        if (!answer) {
            failed = true;
            continue;
        }
        const std::vector<WorkClaim> accepted = normalize_batch_claims(*answer, by_id);
        // An answer whose claims were all rejected is recorded apart from a missing answer, so the
        // two cases get different notices below.
        if (accepted.empty()) empty = true;
        claims.insert(claims.end(), accepted.begin(), accepted.end());
    }

    // With accepted claims, the local synthesis is built from the evidence and the claims. With
    // none, a failed request takes priority and gives the unavailable notice, and an answer with
    // no usable claim gives the no-claims notice. The evidence-only path is reached only when no
    // batch ran at all.
    WorkSynthesis local;
    if (!claims.empty()) {
        local = local_synthesis(evidence, claims);
    } else if (failed) {
        local = fixed_synthesis(kAIUnavailableOutcome);
    } else if (empty) {
        local = fixed_synthesis(kNoAcceptableClaims);
    } else {
        local = local_synthesis(evidence);
    }

    bool generation_failed = failed;
    std::optional<WorkSynthesis> final_synthesis;
    // The final synthesis is requested only when there are claims to cite; a missing or rejected
    // answer keeps the local result and marks the report degraded.
    if (!claims.empty()) {
        Json claim_list = Json::array();
        for (const WorkClaim& c : claims) claim_list.push_back(c.to_json());
        const std::optional<Json> answer = client.synthesize_work_report(report_date, claim_list, stats);
        if (answer) final_synthesis = normalize_final_synthesis(*answer, claims);
        if (!final_synthesis) generation_failed = true;
    }

    // In every list the final items come before the local ones, capped at eight by merge_lists; an
    // empty final summary falls back to the local summary.
    WorkSynthesis merged = local;
    if (final_synthesis) {
        merged.summary = final_synthesis->summary.empty() ? local.summary : final_synthesis->summary;
        merged.outcomes = merge_lists(final_synthesis->outcomes, local.outcomes);
        merged.key_progress = merge_lists(final_synthesis->key_progress, local.key_progress);
        merged.decisions = merge_lists(final_synthesis->decisions, local.decisions);
        merged.risks = merge_lists(final_synthesis->risks, local.risks);
        merged.next_steps = merge_lists(final_synthesis->next_steps, local.next_steps);
    }

    // Outcomes are escaped one by one and passed to the renderer as a list; when none remain, a
    // single placeholder keeps the list non-empty.
    std::vector<std::string> outcomes;
    for (const std::string& o : merged.outcomes) outcomes.push_back(escape_markdown(o));
    if (outcomes.empty()) outcomes.push_back("未填写");
    const ReportTexts texts{escape_markdown(merged.summary), bullet_lines(merged.key_progress),
                            bullet_lines(merged.decisions), bullet_lines(merged.risks), bullet_lines(merged.next_steps)};
    // No per-item descriptions are passed here. The degraded flag set by build_daily_report is
    // kept and only widened by a chat failure.
    ReportResult result = build_daily_report(report_date, changes, {}, texts, outcomes);
    result.degraded = result.degraded || generation_failed;
    return result;
}

// Reads the content line by line and stops at the file-change heading. It skips blank lines, other
// headings and change-count bullets. Each kept line loses one leading bullet marker, and a legacy
// "<type> analysis:" line is reworded through user_facing_summary. Each line is then passed
// through safe_prose.
std::string memory_summary(const std::string& content, std::size_t limit) {
    static const Regex legacy(R"(^(?P<file_type>[A-Za-z0-9]+) analysis:)", Regex::kIgnoreCase);
    static const Regex bullet(R"(^[-*]\s*)");
    std::vector<std::string> kept;
    std::size_t length = 0;
    std::size_t start = 0;
    // The condition start <= size lets the text after the last newline be processed too; after
    // that, start moves past the end and the loop stops.
    while (start <= content.size()) {
        const std::size_t end = content.find('\n', start);
        std::string line = text::strip(content.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? content.size() + 1 : end + 1;
        if (line == "## 文件变更") break;
        if (line.empty() || line == "## Change summary" || line == "## Stored daily report" ||
            line.starts_with("- Added:") || line.starts_with("- Modified:") || line.starts_with("- Deleted:") ||
            line.starts_with("#")) {
            continue;
        }
        line = bullet.replace_literal(line, "", 1);
        if (const auto m = legacy.search(line)) {
            line = user_facing_summary(text::to_lower(m->group("file_type")), line);
        }
        line = text::strip(safe_prose(line, 600));
        if (line.empty()) continue;
        // Each line after the first also counts one character for its separator. Example: with
        // limit 10 and lines of 4 and 5 characters, the total goes 4, then 4 + 6 = 10, so both are
        // kept. The first line that does not fit ends the scan instead of being skipped.
        const std::size_t added = text::length(line) + (kept.empty() ? 0 : 1);
        if (length + added > limit) break;
        length += added;
        kept.push_back(line);
    }
    std::string out;
    for (const std::string& line : kept) out += (out.empty() ? "" : "；") + line;
    return out;
}

Json select_relevant_memories(RunStore& store, const std::map<std::string, std::string>& projects,
                              const std::vector<WorkEvidence>& evidence, const std::string& report_date,
                              std::int64_t max_items, std::int64_t max_chars) {
    Json selected = Json::array();
    const auto date = parse_date(report_date);
    // No projects, out-of-range limits or an unparseable date give an empty context rather than an
    // error; max_items must lie between 3 and 7.
    if (projects.empty() || max_items < 3 || max_items > 7 || max_chars <= 0 || !date) return selected;
    // Terms are ASCII words of three or more characters that start with a letter, or runs of two
    // or more Han characters. They are taken from each evidence's folder, path, summary and
    // keywords, and casefolded.
    static const Regex token(R"([A-Za-z][A-Za-z0-9_-]{2,}|[\x{4e00}-\x{9fff}]{2,})");
    std::set<std::string> terms;
    for (const WorkEvidence& e : evidence) {
        std::string source = e.folder + " " + e.path + " " + e.summary;
        for (const std::string& k : e.keywords) source += " " + k;
        for (const RegexMatch& m : token.find_all(source)) terms.insert(text::casefold(m.group()));
    }
    // The cutoff passed to the search is the day before the report date.
    const std::string cutoff = date->add_days(-1).to_string();
    struct Candidate {
        std::string report_date, project, summary;
        std::size_t relevance;
    };
    std::vector<Candidate> candidates;
    try {
        for (const auto& [project_id, name] : projects) {
            if (project_id.empty() || name.empty()) continue;
            // Each project is searched on its own with the same max_items bound, so the candidates
            // can outnumber max_items before selection.
            const Json memories = store.search_memories({"", project_id, std::nullopt, cutoff, max_items});
            for (const Json& memory : memories) {
                const std::string summary = memory_summary(memory["content"].get<std::string>(), 500);
                if (summary.empty()) continue;
                const std::string folded = text::casefold(summary);
                std::size_t relevance = 0;
                // Relevance is the number of distinct terms that occur anywhere in the casefolded
                // summary.
                for (const std::string& term : terms) relevance += folded.find(term) != std::string::npos ? 1 : 0;
                candidates.push_back({memory["report_date"].get<std::string>(), name, summary, relevance});
            }
        }
    } catch (const std::exception&) {
        return Json::array();
    }
    // Higher relevance comes first, and ties go to the later report_date string; the stable sort
    // keeps the search order for full ties.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.relevance != b.relevance) return a.relevance > b.relevance;
        return a.report_date > b.report_date;
    });
    std::int64_t total = 0;
    for (const Candidate& c : candidates) {
        if (static_cast<std::int64_t>(selected.size()) >= max_items) break;
        const auto length = static_cast<std::int64_t>(text::length(c.summary));
        // A summary that would pass max_chars is skipped, and later shorter ones may still fit;
        // reaching the count limit ends the loop.
        if (total + length > max_chars) continue;
        total += length;
        selected.push_back({{"report_date", c.report_date}, {"project", c.project}, {"summary", c.summary}});
    }
    return selected;
}

}  // namespace tallwick
