/*
 * Wires the agent's services for one runtime root and configuration, and fills an AgentServices
 * bundle with them. build_agent creates the `.daily-report` data area, then builds in order: the
 * folder registry, run store, execution lock and scanner; the AI runtime; the report writer;
 * legacy report reconciliation; the notifier; the orchestrator, whose interrupted-run recovery
 * runs before anything is returned; the review service; and the optional brief services. The
 * helper functions read the configuration for this. Bad output settings, failed legacy indexing
 * and unusable brief folders are caught and let the wiring go on, but an invalid enabled notifier
 * throws BootstrapError out of build_agent.
 */
#include "services/agent_wiring.h"

#include "base/fs.h"
#include "base/text.h"
#include "brief/brief_exporter.h"
#include "brief/brief_optimization.h"
#include "brief/brief_store.h"
#include "library/report_index.h"
#include "pipeline/orchestrator.h"
#include "platform/file_lock.h"
#include "platform/secret_protector.h"
#include "preferences/output_settings.h"
#include "report/local_report_writer.h"
#include "report/provider_settings.h"
#include "report/stored_report_service.h"
#include "review/review_service.h"
#include "scan/scan_coordinator.h"
#include "store/run_store.h"

namespace tallwick {

// Takes the config by value, so the caller's copy is left as it was. For each of the two secret
// kinds, a value already in the config wins only if it is a string that is not blank after
// stripping. Otherwise, for example for "   ", a number or no value at all, the secret store's
// saved value takes its place.
Config with_saved_notification_secrets(Config config, const NotificationSecretStore& secrets) {
    Json& notification = config["notification"];
    for (const char* kind : {"wecom_webhook", "qq_email_auth_code"}) {
        const Json& from_environment = member(notification, kind);
        if (is_string(from_environment) && !text::strip(from_environment.get<std::string>()).empty()) continue;
        notification[kind] = secrets.load(kind);
    }
    return config;
}

// QQ email is checked first, so when both channels are enabled only the email notifier is built.
// ValueError from either constructor becomes a BootstrapError with a fixed user-facing text. With
// neither channel enabled, a NullNotifier is returned.
std::shared_ptr<Notifier> build_notifier(const Config& config, const WiringOptions& options) {
    const NotificationEndpoints endpoints = notification_endpoints(config);
    if (config_flag(config, "notification", "qq_email_enabled")) {
        try {
            return std::make_shared<QQEmailNotifier>(config_text(config, "notification", "qq_email_address", ""),
                                                     config_text(config, "notification", "qq_email_auth_code", ""),
                                                     config_text(config, "notification", "qq_email_recipient", ""),
                                                     endpoints, curl_smtp_sender(options.notification_peer));
        } catch (const ValueError&) {
            throw BootstrapError("QQ 邮箱通知配置无效，请检查邮箱和授权码环境变量");
        }
    }
    if (config_flag(config, "notification", "wecom_enabled")) {
        const std::string webhook = config_text(config, "notification", "wecom_webhook", "");
        // A blank webhook is rejected here, before the WeCom constructor runs, so it gets its own
        // message instead of the generic invalid-webhook one.
        if (text::strip(webhook).empty()) throw BootstrapError("已启用企业微信通知，请配置 Webhook 环境变量");
        try {
            return std::make_shared<WeComNotifier>(webhook, endpoints, curl_http_transport(options.notification_peer));
        } catch (const ValueError&) {
            throw BootstrapError("企业微信 Webhook 配置无效，请检查环境变量");
        }
    }
    return std::make_shared<NullNotifier>();
}

// Each field starts from NotificationEndpoints' own default and is overridden only by a configured
// value.
NotificationEndpoints notification_endpoints(const Config& config) {
    NotificationEndpoints endpoints;
    endpoints.wecom_host = config_text(config, "notification", "wecom_host", endpoints.wecom_host);
    endpoints.smtp_host = config_text(config, "notification", "qq_smtp_host", endpoints.smtp_host);
    endpoints.mail_domain = config_text(config, "notification", "qq_email_domain", endpoints.mail_domain);
    const Json& port = member(member(config, "notification"), "qq_smtp_port");
    // The port is taken only as an integer in 1..65535, so 0, 70000 or the string "465" all keep
    // the default port.
    if (is_integer(port) && port.get<std::int64_t>() > 0 && port.get<std::int64_t>() <= 65535) {
        endpoints.smtp_port = static_cast<int>(port.get<std::int64_t>());
    }
    return endpoints;
}

std::map<std::string, ProviderPreset> configured_provider_presets(const Config& config) {
    return provider_presets(config_text(config, "ai", "deepseek_base_url", ""),
                            config_text(config, "ai", "mimo_base_url", ""));
}

// A relative configured directory is joined under the normalized absolute root. By
// std::filesystem's operator/, an absolute configured directory replaces the root entirely.
std::filesystem::path default_report_directory(const std::filesystem::path& root, const Config& config) {
    return std::filesystem::absolute(root).lexically_normal() /
           config_text(config, "reports", "directory", ".daily-report/reports");
}

// Saved provider settings take precedence over the config. The config key is used only when
// ai.enabled is set and the key is non-empty. Otherwise the client stays null and the status stays
// unconfigured. A caller-supplied provider_store is used as given; a null one is replaced by one
// that reads the root with the default key file.
AIRuntime resolve_ai_runtime(const std::filesystem::path& root, const Config& config,
                             std::shared_ptr<CredentialStore> provider_store) {
    if (!provider_store) {
        provider_store = std::make_shared<CredentialStore>(
            root, std::make_shared<UserKeyProtector>(default_secret_key_file()),
            configured_provider_presets(config));
    }
    const Json& timeout_value = member(member(config, "ai"), "timeout_seconds");
    // A missing or non-integer timeout_seconds falls back to 30; the value is not range-checked.
    const std::int64_t timeout = is_integer(timeout_value) ? timeout_value.get<std::int64_t>() : 30;
    AIRuntime runtime{nullptr, provider_store, unconfigured_ai_status()};
    if (const auto settings = provider_store->load()) {
        runtime.client = create_ai_client(*settings, timeout, curl_http_transport(), sleep_seconds);
        runtime.status = provider_store->public_status();
        return runtime;
    }
    const std::string key = config_text(config, "ai", "api_key", "");
    if (config_flag(config, "ai", "enabled") && !key.empty()) {
        runtime.client = std::make_shared<AIClient>(key, config_text(config, "ai", "base_url", kDefaultAiBaseUrl),
                                                    config_text(config, "ai", "model", "gpt-4o-mini"),
                                                    config_text(config, "ai", "prefill_model", "gpt-4o-mini"),
                                                    static_cast<double>(timeout), curl_http_transport(),
                                                    sleep_seconds);
        runtime.status = Json{{"configured", true},
                              {"source", "environment"},
                              {"provider", ""},
                              {"model", runtime.client->model()},
                              {"base_url", runtime.client->base_url()},
                              {"key_masked", mask_key(key)}};
    }
    return runtime;
}

AgentServices build_agent(const std::filesystem::path& root_in, const Config& config, const WiringOptions& options) {
    // Every path below is built from this absolute, normalized root, so a relative root_in is
    // resolved against the current directory once, here.
    const std::filesystem::path root = std::filesystem::absolute(root_in).lexically_normal();
    const std::filesystem::path data = root / ".daily-report";
    fs::ensure_directory(data / "db");

    auto registry = std::make_shared<FolderRegistry>(data / "folders.json");
    auto store = std::make_shared<RunStore>(data / "agent.db");
    auto execution_lock = std::make_shared<const FileLock>(data / "agent.lock");
    // The ignore file is read from the root itself, not from the data directory. The rules are
    // moved into the scanner, which owns them from then on.
    ScanRules rules{IgnoreMatcher::from_file(root / ".dailyreportignore"), config_string_list(config, "exclude_dirs"),
                    config_string_list(config, "exclude_extensions"), max_file_size_bytes(config)};
    auto scanner =
        std::make_shared<ScanCoordinator>(registry, store, data / "db", std::move(rules), document_analyzer());
    AIRuntime ai = resolve_ai_runtime(root, config);
    auto report_service = std::make_shared<StoredReportService>(store, ai.client);

    const std::filesystem::path report_dir = default_report_directory(root, config);
    // The default directory is created even when the output settings pick another, because it is
    // the fallback whenever those settings fail.
    fs::ensure_directory(report_dir);
    // The saved output settings choose the report directory. Settings that cannot be used (a
    // directory on a disk that is no longer there) must not keep every entry from starting, the
    // settings screen that mends them included: the default directory serves, and the warning
    // says why.
    std::filesystem::path local_dir = report_dir;
    std::string output_warning;
    try {
        const OutputSettings output = OutputSettingsStore(root, report_dir).load();
        // With local output disabled, reports stay in the default directory even though the
        // settings loaded without error.
        if (output.local_enabled) local_dir = output.local_directory;
    } catch (const ValueError& e) {
        output_warning = e.what();  // one of the store's fixed texts
    }
    auto writer = std::make_shared<LocalReportWriter>(local_dir);

    // Reports saved outside the daily run (older versions, by hand) become known runs.
    auto report_index = std::make_shared<ReportIndexService>(store, registry, writer, execution_lock);
    try {
        report_index->reconcile_legacy_reports();
    } catch (const std::exception&) {
        // Indexing old reports never stands in the way of the wiring.
    }

    auto secrets = std::make_shared<NotificationSecretStore>(data / "notification-secrets.json",
                                                             std::make_shared<UserKeyProtector>(default_secret_key_file()));
    // The notifier wraps the config merged with the saved secrets, inside a swappable slot so that
    // it can be replaced later without rebuilding its holders. A BootstrapError from
    // build_notifier is not caught and aborts the whole wiring.
    auto notifier = std::make_shared<SwappableNotifier>(build_notifier(with_saved_notification_secrets(config, *secrets), options));
    auto orchestrator = std::make_shared<TallwickOrchestrator>(store, scanner, report_service, writer, notifier,
                                                               execution_lock);
    // Recovery runs once here, before the services are handed out, with the orchestrator already
    // holding the execution lock.
    orchestrator->recover_interrupted_runs();
    // Review files go below the root: reviews/Reviews/Weekly and reviews/Reviews/Monthly.
    auto review_service = std::make_shared<ReviewService>(store, ai.client, root, "reviews", notifier);

    AgentServices services;
    try {
        services.brief_store = std::make_shared<BriefStore>(data / "briefs" / "drafts");
        services.brief_exporter = std::make_shared<BriefExporter>(data);
        // Only Error is caught. If the exporter or optimization service throws after brief_store
        // was set, brief_store keeps its value while the later members stay null.
        services.brief_optimization_service = std::make_shared<BriefOptimizationService>(services.brief_store, ai.client);
    } catch (const Error&) {
        // Briefs are an extra: without their folders every other part still starts.
    }
    services.orchestrator = orchestrator;
    services.notifier = notifier;
    // notifier and notifier_slot hold the same object, so a swap through the slot is seen by every
    // holder of notifier.
    services.notifier_slot = notifier;
    services.notification_secrets = secrets;
    services.store = store;
    services.scanner = scanner;
    services.report_service = report_service;
    services.writer = writer;
    services.report_index_service = report_index;
    services.review_service = review_service;
    services.ai_client = ai.client;
    services.provider_store = ai.provider_store;
    services.execution_lock = execution_lock;
    services.ai_status = ai.status;
    services.output_warning = output_warning;
    return services;
}

}  // namespace tallwick
