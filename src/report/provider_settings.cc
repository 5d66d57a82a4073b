/*
 * Validates chat-service settings against a fixed preset table and keeps the API key encrypted on
 * disk. ProviderSettings checks provider, model form, base URL and key in its constructor, so
 * load, for_provider and create_ai_client only ever handle settings that passed. CredentialStore
 * writes the non-secret fields in clear and the key as base64 ciphertext from a SecretProtector;
 * load reverses this and turns any failure into an unconfigured state, which public_status reports
 * with a masked key.
 */
#include "report/provider_settings.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/time.h"

namespace tallwick {
namespace {

// The same description text is passed to both the protect and unprotect calls of the store.
constexpr const char* kDescription = "Tallwick provider key";

// Lets a configured URL differ from the preset only by trailing slashes; "x/" and "x" compare
// equal.
std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

bool is_https_endpoint(const std::string& url) {
    // Requires an https scheme in any case, a host free of path, query, port or credential
    // characters, an optional numeric port and a path without query or fragment.
    static const Regex shape(R"(https://(?<host>[^/?#:@]+)(?::\d+)?(?:/[^?#]*)?)", Regex::kIgnoreCase);
    return shape.matches(url);
}

}  // namespace

std::map<std::string, ProviderPreset> provider_presets(const std::string& deepseek_base_url,
                                                       const std::string& mimo_base_url) {
    // An empty argument falls back to the built-in default URL; each preset also names the model
    // used when none is given.
    return {{"deepseek", {deepseek_base_url.empty() ? kDefaultDeepSeekBaseUrl : deepseek_base_url, "deepseek-chat"}},
            {"mimo", {mimo_base_url.empty() ? kDefaultMimoBaseUrl : mimo_base_url, "mimo-v2.5"}}};
}

ProviderSettings::ProviderSettings(std::string provider, std::string model, std::string base_url, std::string api_key,
                                   const std::map<std::string, ProviderPreset>& presets)
    : provider_(std::move(provider)), model_(std::move(model)), base_url_(std::move(base_url)), api_key_(std::move(api_key)) {
    // An unknown provider name is rejected before any other field is checked.
    const auto preset = presets.find(provider_);
    if (preset == presets.end()) throw ValueError("provider must be deepseek or mimo");
    // A model starts with a letter or digit and has 1 to 128 characters from the listed set.
    static const Regex model_form(R"([A-Za-z0-9][A-Za-z0-9._:-]{0,127})");
    if (!model_form.matches(model_)) throw ValueError("model must be 1-128 URL-safe characters");
    // The URL must equal the chosen preset's URL apart from trailing slashes, so the key can only
    // go to that preset's endpoint.
    if (without_trailing_slashes(base_url_) != without_trailing_slashes(preset->second.base_url)) {
        throw ValueError("base_url is not valid for the selected provider");
    }
    if (!is_https_endpoint(base_url_)) throw ValueError("base_url must be a provider HTTPS endpoint");
    const std::size_t length = text::length(api_key_);
    // Length counts characters via text::length; a key with surrounding whitespace is refused
    // rather than trimmed.
    if (length < 8 || length > 1024 || text::strip(api_key_) != api_key_) {
        throw ValueError("api_key must be 8-1024 non-whitespace-padded characters");
    }
}

ProviderSettings ProviderSettings::for_provider(const std::string& provider, const std::string& api_key,
                                                const std::string& model,
                                                const std::map<std::string, ProviderPreset>& presets) {
    const auto preset = presets.find(provider);
    if (preset == presets.end()) throw ValueError("provider must be deepseek or mimo");
    // An empty model selects the preset's default; the constructor still validates every field.
    return ProviderSettings(provider, model.empty() ? preset->second.default_model : model, preset->second.base_url,
                            api_key, presets);
}

std::string mask_key(const std::string& key) {
    // Works on code points so a multibyte tail is not split; a 2-character key gives twelve
    // bullets, two more bullets, then its 2 characters.
    std::u32string cps = text::decode(key);
    std::u32string tail = cps.size() >= 4 ? cps.substr(cps.size() - 4) : cps;
    while (tail.size() < 4) tail.insert(tail.begin(), U'\u2022');
    return "••••••••••••" + text::encode(tail);
}

CredentialStore::CredentialStore(const std::filesystem::path& root, std::shared_ptr<SecretProtector> protector,
                                 std::map<std::string, ProviderPreset> presets)
    : path_(root / ".daily-report" / "provider-settings.json"),
      protector_(std::move(protector)),
      presets_(std::move(presets)) {}

std::optional<ProviderSettings> CredentialStore::load() const {
    try {
        const Json saved = parse_json(fs::read_file(path_));
        // A file that parses but lacks an object with a string ciphertext yields nothing without
        // raising.
        if (!saved.is_object() || !member(saved, "ciphertext").is_string()) return std::nullopt;
        const auto blob = crypto::base64_decode(saved["ciphertext"].get<std::string>());
        if (!blob) return std::nullopt;
        // Any exception from parsing, decryption or the constructor below ends in the catch and
        // yields nothing.
        const std::string key = protector_->unprotect(*blob, kDescription);
        if (!text::is_valid_utf8(key)) return std::nullopt;
        for (const char* field : {"provider", "model", "base_url"}) {
            if (!member(saved, field).is_string()) return std::nullopt;
        }
        // Rebuilding through the constructor revalidates saved settings against the current
        // presets, so a changed preset URL makes an older file unusable.
        return ProviderSettings(saved["provider"], saved["model"], saved["base_url"], key, presets_);
    } catch (const std::exception&) {
        // Missing, damaged, written for another user, or no longer valid: not configured.
        return std::nullopt;
    }
}

void CredentialStore::save(const ProviderSettings& settings) {
    Json file = Json::object();
    file["provider"] = settings.provider();
    file["model"] = settings.model();
    file["base_url"] = settings.base_url();
    // Only the key is protected; provider, model and base URL are stored in clear.
    file["ciphertext"] = crypto::base64_encode(protector_->protect(settings.api_key(), kDescription));
    file["created_at"] = utc_now().isoformat();
    fs::ensure_directory(path_.parent_path());
    // The parent directory is created first, then the file is written atomically with 0600 as the
    // requested mode.
    fs::atomic_write(path_, dump(file, JsonFormat::compact()), fs::Sync::kYes, 0600);
}

void CredentialStore::remove() {
    std::error_code ec;
    // A missing file is not an error; the error code is ignored.
    std::filesystem::remove(path_, ec);
}

Json unconfigured_ai_status() {
    return Json{{"configured", false}, {"source", "none"}, {"provider", ""},
                {"model", ""},         {"base_url", ""},   {"key_masked", ""}};
}

Json CredentialStore::public_status() const {
    const std::optional<ProviderSettings> settings = load();
    // Unusable saved settings look the same as none.
    if (!settings) return unconfigured_ai_status();
    return Json{{"configured", true},          {"source", "encrypted"},
                {"provider", settings->provider()}, {"model", settings->model()},
                {"base_url", settings->base_url()}, {"key_masked", mask_key(settings->api_key())}};
}

std::shared_ptr<AIClient> create_ai_client(const ProviderSettings& settings, std::int64_t timeout_seconds,
                                           HttpTransport transport, std::function<void(double)> sleep) {
    // The same model is passed as both main and prefill model.
    if (timeout_seconds < 1 || timeout_seconds > 300) throw ValueError("timeout_seconds must be between 1 and 300");
    return std::make_shared<AIClient>(settings.api_key(), settings.base_url(), settings.model(), settings.model(),
                                      static_cast<double>(timeout_seconds), std::move(transport), std::move(sleep));
}

}  // namespace tallwick
