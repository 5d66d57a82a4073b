#pragma once

// The wired service bundle of the agent: built once per process from a runtime root and a loaded
// configuration, then shared by every entry.

#include "base/json.h"
#include "notify/notifier.h"
#include "platform/file_lock.h"
#include "pipeline/run_pipeline.h"

#include <memory>

namespace tallwick {

class RunStore;
class ScanCoordinator;
class StoredReportService;
class LocalReportWriter;
class TallwickOrchestrator;
class ReportIndexService;
class ReviewService;
class AIClient;
class CredentialStore;
class NotificationSecretStore;
class SwappableNotifier;
class BriefStore;
class BriefExporter;
class BriefOptimizationService;

struct AgentServices {
    std::shared_ptr<RunPipeline> orchestrator;
    std::shared_ptr<Notifier> notifier;
    // The same notifier, as the slot that settings replace when a notification secret is saved.
    std::shared_ptr<SwappableNotifier> notifier_slot;
    std::shared_ptr<NotificationSecretStore> notification_secrets;
    std::shared_ptr<RunStore> store;
    std::shared_ptr<ScanCoordinator> scanner;
    std::shared_ptr<StoredReportService> report_service;
    std::shared_ptr<LocalReportWriter> writer;
    std::shared_ptr<ReportIndexService> report_index_service;
    std::shared_ptr<ReviewService> review_service;
    std::shared_ptr<AIClient> ai_client;  // absent when no chat service is configured
    std::shared_ptr<CredentialStore> provider_store;
    // Absent when their folders cannot be used (a symbolic link where a folder belongs); the brief
    // routes then answer that briefs are unavailable.
    std::shared_ptr<BriefStore> brief_store;
    std::shared_ptr<BriefExporter> brief_exporter;
    std::shared_ptr<BriefOptimizationService> brief_optimization_service;
    // The daily run's execution lock, for the other writers of a day's report and baselines.
    std::shared_ptr<const FileLock> execution_lock;
    Json ai_status = Json::object();
    // Set when the saved output settings could not be used (a report directory that has gone, a
    // damaged file): reports then go to the default directory, and this says why.
    std::string output_warning;
};

}  // namespace tallwick
