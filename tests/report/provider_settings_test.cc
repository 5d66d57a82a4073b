/*
 * Tests ProviderSettings validation and presets, key masking, CredentialStore's on-disk form, the
 * timeout bound in create_ai_client, and how resolve_ai_runtime chooses between saved settings and
 * the environment. CredentialStore writes provider, model and base_url as plain JSON, followed by
 * a ciphertext produced by a UserKeyProtector whose key file is kept elsewhere. Loading gives
 * nothing if another protector is used or a plain field has been edited. The runtime test sets
 * XDG_CONFIG_HOME to a temporary directory before it resolves anything.
 */
#include "report/provider_settings.h"

#include "base/fs.h"
#include "services/agent_wiring.h"
#include "support/errors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

using tallwick::testing::TempDir;

const std::string kKey = "sk-abcdef123456";

using tallwick::testing::error_of;

TEST(ProviderSettings, ValidationRulesInOrder) {
    struct Case {
        std::string provider, model, base_url, key;
        const char* message;
    };
    // Each case passes the checks of the cases before it and fails one more, so the list fixes the
    // order in which the checks run. "short12" fails for having seven characters, fewer than
    // eight. The last case is valid despite its trailing slash, so its expected message is empty.
    const Case cases[] = {
        {"openai", "m", kDefaultDeepSeekBaseUrl, kKey, "provider must be deepseek or mimo"},
        {"deepseek", std::string(129, 'm'), kDefaultDeepSeekBaseUrl, kKey, "model must be 1-128 URL-safe characters"},
        {"deepseek", "-model", kDefaultDeepSeekBaseUrl, kKey, "model must be 1-128 URL-safe characters"},
        {"deepseek", "deepseek-reasoner", kDefaultMimoBaseUrl, kKey, "base_url is not valid for the selected provider"},
        {"deepseek", "deepseek-reasoner", kDefaultDeepSeekBaseUrl, "short12", "api_key must be 8-1024 non-whitespace-padded characters"},
        {"deepseek", "deepseek-reasoner", kDefaultDeepSeekBaseUrl, kKey + " ", "api_key must be 8-1024 non-whitespace-padded characters"},
        {"deepseek", "deepseek-reasoner", std::string(kDefaultDeepSeekBaseUrl) + "/", kKey, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { ProviderSettings(c.provider, c.model, c.base_url, c.key); }), c.message) << c.model;
    }
    // Presets built from a plain-HTTP URL are refused when a provider is chosen from them.
    const auto http = provider_presets("http://127.0.0.1:1/v1");
    EXPECT_EQ(error_of([&] { ProviderSettings::for_provider("deepseek", kKey, "", http); }),
              "base_url must be a provider HTTPS endpoint");
    // Without a model argument, mimo gets its default model.
    EXPECT_EQ(ProviderSettings::for_provider("mimo", kKey).model(), "mimo-v2.5");
    // The mask is always 16 characters: bullets followed by the last four characters. A
    // two-character key becomes 14 bullets followed by the whole key.
    EXPECT_EQ(mask_key("abcdefghij"), "••••••••••••ghij");
    EXPECT_EQ(mask_key("ab"), "••••••••••••••ab");
}

TEST(CredentialStore, KeepsTheKeySealedAndReadsOnlyWhatItCanTrust) {
    TempDir dir;
    auto protector = std::make_shared<UserKeyProtector>(dir / "keys" / "secret.key");
    CredentialStore store(dir / "root", protector);
    // With no saved file, the status source is "none", and removing the missing file does not
    // throw.
    EXPECT_EQ(store.public_status()["source"], "none");
    EXPECT_NO_THROW(store.remove());  // nothing to delete is fine

    store.save(ProviderSettings::for_provider("deepseek", kKey, "deepseek-reasoner"));
    const std::string saved = fs::read_file(store.path());
    EXPECT_EQ(saved.find(kKey), std::string::npos);
    // The file begins with provider, model and base_url in plain text, in that order, followed by
    // the ciphertext field; the key itself never appears in it.
    EXPECT_EQ(saved.rfind(R"({"provider":"deepseek","model":"deepseek-reasoner","base_url":"https://api.deepseek.com/v1","ciphertext":")", 0), 0u);
    const auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->api_key(), kKey);
    EXPECT_EQ(store.public_status()["key_masked"], "••••••••••••3456");
    // The protector's key file is created with owner read and write permission only.
    EXPECT_EQ(std::filesystem::status(dir / "keys" / "secret.key").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Another user's key cannot read it.
    CredentialStore stranger(dir / "root", std::make_shared<UserKeyProtector>(dir / "other" / "secret.key"));
    // A protector with a different key file cannot load the saved settings.
    EXPECT_FALSE(stranger.load());
    // An edited base URL makes the file unusable.
    Json edited = Json::parse(saved);
    // Changing only the plain base_url makes the file unloadable and reported as not configured,
    // so the plain fields are bound to the ciphertext.
    edited["base_url"] = "https://evil.example/v1";
    fs::atomic_write(store.path(), edited.dump());
    EXPECT_FALSE(store.load());
    EXPECT_EQ(store.public_status()["configured"], false);
    store.remove();
    EXPECT_FALSE(std::filesystem::exists(store.path()));
}

TEST(CredentialStore, ClientTimeoutIsBounded) {
    const auto no_wait = [](double) {};
    const auto settings = ProviderSettings::for_provider("deepseek", kKey);
    // Zero and 301 fall outside the inclusive range of 1 to 300, while 300 itself is accepted.
    EXPECT_EQ(error_of([&] { create_ai_client(settings, 0, curl_http_transport(), no_wait); }), "timeout_seconds must be between 1 and 300");
    EXPECT_EQ(error_of([&] { create_ai_client(settings, 301, curl_http_transport(), no_wait); }), "timeout_seconds must be between 1 and 300");
    // Choosing deepseek without a model gives deepseek-chat.
    EXPECT_EQ(create_ai_client(settings, 300, curl_http_transport(), no_wait)->model(), "deepseek-chat");
}

TEST(AIRuntime, SavedSettingsWinThenTheEnvironment) {
    TempDir dir;
    ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
    // The key comes only from the AI_API_KEY environment variable, because the YAML file does not
    // exist.
    Config config = load_config(dir / "none.yaml", Environment{{"AI_API_KEY", "env-key-123456"}});
    config["ai"]["base_url"] = "https://example.com/v1/";
    AIRuntime runtime = resolve_ai_runtime(dir.path(), config);
    EXPECT_TRUE(runtime.client);
    EXPECT_EQ(runtime.status["source"], "environment");
    // The status reports base_url without its trailing slash, and the masked key shows the last
    // four characters of the environment key.
    EXPECT_EQ(runtime.status["base_url"], "https://example.com/v1");
    EXPECT_EQ(runtime.status["key_masked"], "••••••••••••3456");

    // With AI disabled in config and nothing saved, no client is created.
    config["ai"]["enabled"] = false;
    EXPECT_FALSE(resolve_ai_runtime(dir.path(), config).client);
    runtime.provider_store->save(ProviderSettings::for_provider("mimo", kKey));
    const AIRuntime saved = resolve_ai_runtime(dir.path(), config);
    ASSERT_TRUE(saved.client);
    // Once mimo settings are saved, they produce a client whose source is "encrypted", even with
    // AI still disabled in config.
    EXPECT_EQ(saved.status["source"], "encrypted");
    EXPECT_EQ(saved.client->model(), "mimo-v2.5");
    config["ai"]["api_key"] = "";
    runtime.provider_store->remove();
    // With the config key cleared and the saved file removed, no key source is left.
    EXPECT_EQ(resolve_ai_runtime(dir.path(), config).status["source"], "none");
}

}  // namespace
}  // namespace tallwick
