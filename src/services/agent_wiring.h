#pragma once

// The one place that knows every part: builds the agent's services for a runtime root, with one
// file layout under it, so that every entry sees the same files.
//
//   .daily-report/folders.json   .daily-report/agent.db   .daily-report/agent.lock
//   .daily-report/db/<id>.db     .dailyreportignore       reports.directory (default .daily-report/reports)

#include "base/errors.h"
#include "config/config.h"
#include "platform/http_transport.h"
#include "notify/notification_secrets.h"
#include "notify/notifiers.h"
#include "report/provider_settings.h"
#include "services/agent_services.h"

#include <filesystem>

namespace tallwick {

// A wiring failure whose message is a fixed Chinese text meant for the user.
class BootstrapError : public ValueError {
public:
    using ValueError::ValueError;
};

// Test hooks for talking to loopback peers; the running program leaves them empty.
struct WiringOptions {
    TlsPeerOptions notification_peer;
};

// The fixed service addresses of the notifiers, as the configuration may override them.
NotificationEndpoints notification_endpoints(const Config& config);

class AIClient;
class CredentialStore;

struct AIRuntime {
    std::shared_ptr<AIClient> client;  // absent when nothing is configured
    std::shared_ptr<CredentialStore> provider_store;
    Json status;  // {"configured", "source", "provider", "model", "base_url", "key_masked"}
};

// The configuration with each notification secret the environment leaves empty taken from the
// sealed ones saved in the settings: the environment always wins.
Config with_saved_notification_secrets(Config config, const NotificationSecretStore& secrets);

// The notifier the configuration chooses; throws BootstrapError with the notifier messages.
std::shared_ptr<Notifier> build_notifier(const Config& config, const WiringOptions& options = {});

// The two provider presets with the base URLs the configuration may override.
std::map<std::string, ProviderPreset> configured_provider_presets(const Config& config);

// The configuration's report directory below the root: where reports go unless the output
// settings choose another.
std::filesystem::path default_report_directory(const std::filesystem::path& root, const Config& config);

// Saved provider settings first (even with ai.enabled false), then the environment key.
AIRuntime resolve_ai_runtime(const std::filesystem::path& root, const Config& config,
                             std::shared_ptr<CredentialStore> provider_store = nullptr);

// Throws BootstrapError with the notifier messages, ConfigError, or the errors of the parts.
AgentServices build_agent(const std::filesystem::path& root, const Config& config, const WiringOptions& options = {});

}  // namespace tallwick
