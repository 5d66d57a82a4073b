#pragma once

// The chat service chosen in the interface: one of two presets, a model, and an API key stored
// only in protected form in `.daily-report/provider-settings.json`. Saved settings take precedence
// over the configuration's chat settings and environment key.

#include "base/json.h"
#include "platform/secret_protector.h"
#include "report/ai_client.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tallwick {

struct ProviderPreset {
    std::string base_url;
    std::string default_model;
};

// The two presets; the base URLs are settings with the real services as defaults.
std::map<std::string, ProviderPreset> provider_presets(const std::string& deepseek_base_url = "",
                                                       const std::string& mimo_base_url = "");

inline constexpr const char* kDefaultDeepSeekBaseUrl = "https://api.deepseek.com/v1";
inline constexpr const char* kDefaultMimoBaseUrl = "https://api.xiaomimimo.com/v1";

// Validated on construction; an invalid one cannot exist.
class ProviderSettings {
public:
    ProviderSettings(std::string provider, std::string model, std::string base_url, std::string api_key,
                     const std::map<std::string, ProviderPreset>& presets = provider_presets());
    static ProviderSettings for_provider(const std::string& provider, const std::string& api_key,
                                         const std::string& model = "",
                                         const std::map<std::string, ProviderPreset>& presets = provider_presets());

    const std::string& provider() const { return provider_; }
    const std::string& model() const { return model_; }
    const std::string& base_url() const { return base_url_; }
    const std::string& api_key() const { return api_key_; }

private:
    std::string provider_, model_, base_url_, api_key_;
};

// Twelve bullets and the key's last four characters (bullets on the left for shorter keys).
std::string mask_key(const std::string& key);

class CredentialStore {
public:
    CredentialStore(const std::filesystem::path& root, std::shared_ptr<SecretProtector> protector,
                    std::map<std::string, ProviderPreset> presets = provider_presets());

    const std::filesystem::path& path() const { return path_; }
    // The saved settings, or nothing when there are none or they cannot be used.
    std::optional<ProviderSettings> load() const;
    void save(const ProviderSettings& settings);
    void remove();
    // {"configured", "source", "provider", "model", "base_url", "key_masked"}.
    Json public_status() const;

private:
    std::filesystem::path path_;
    std::shared_ptr<SecretProtector> protector_;
    std::map<std::string, ProviderPreset> presets_;
};

// A chat client for saved settings; the time-out must be a whole number from 1 to 300.
std::shared_ptr<AIClient> create_ai_client(const ProviderSettings& settings, std::int64_t timeout_seconds,
                                           HttpTransport transport, std::function<void(double)> sleep);

// The public status with nothing configured.
Json unconfigured_ai_status();

}  // namespace tallwick
