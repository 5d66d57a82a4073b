#include "report/stored_report_service.h"

#include "analysis/file_analyzer.h"
#include "scan/scan_codec.h"

#include <algorithm>

namespace tallwick {

StoredReportService::StoredReportService(std::shared_ptr<RunStore> store) : store_(std::move(store)) {}

std::vector<AgentChange> StoredReportService::collect_changes(const std::string& run_id) const {
    std::vector<AgentChange> changes;
    std::int64_t next_id = 0;
    for (const Json& row : store_->list_folders(run_id)) {
        const ChangeSet set = decode_changes(row["changes_json"].get<std::string>());
        if (set.is_first_run) continue;
        const std::string folder_id = row["folder_id"].get<std::string>();
        const std::string folder_name = row["folder_name"].get<std::string>();
        const std::filesystem::path folder_path = row["folder_path"].get<std::string>();
        for (const auto& [status, list] : {std::pair{"added", &set.added}, std::pair{"modified", &set.modified},
                                           std::pair{"deleted", &set.deleted}}) {
            std::vector<const FileEntry*> sorted;
            for (const FileEntry& e : *list) sorted.push_back(&e);
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const FileEntry* a, const FileEntry* b) { return a->path < b->path; });
            for (const FileEntry* entry : sorted) {
                AgentChange change;
                change.item_id = next_id++;
                change.folder_name = folder_name;
                change.status = status;
                change.path = entry->path;
                change.absolute_path = folder_path / entry->path;
                change.project_id = folder_id;
                const std::string ext = file_extension(entry->path);
                RecognitionResult recognition;
                if (std::string(status) == "deleted" || !is_analyzable_extension(ext)) {
                    recognition = record_only_recognition(ext.empty() ? "unknown" : ext.substr(1));
                } else if (const auto stored = store_->get_file_analysis(folder_id, entry->path, entry->sha256)) {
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
    // Without a chat service: one group per folder, no descriptions and no summary.
    return build_daily_report(report_date, changes);
}

}  // namespace tallwick
