/*
 * Tests load_config, which reads a YAML file (a missing one counts as empty), merges it over
 * default_config, fills secrets only from an Environment map, and validates in a fixed order,
 * throwing ConfigError with the first failing check's message. load_text writes config.yaml into a
 * temp dir and loads it, and load_error turns the outcome into that message or "(loaded)", so the
 * table tests compare plain strings. The last test covers the relative-path rule on its own.
 */
#include "config/config.h"

#include "base/fs.h"
#include "base/paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

using tallwick::testing::TempDir;

// An empty environment, for tests that do not look at secrets.
const Environment kNoSecrets{};

Config load_text(const TempDir& dir, const std::string& yaml, const Environment& env = kNoSecrets) {
    return load_config(dir.write("config.yaml", yaml), env);
}

// Only ConfigError is caught; any other exception escapes and fails the calling test.
std::string load_error(const std::string& yaml) {
    TempDir dir;
    try {
        load_text(dir, yaml);
    } catch (const ConfigError& e) {
        return e.what();
    }
    return "(loaded)";
}

// Secrets come from fixed variable names even with no file, and an empty variable stays "".
// Erasing the three secret keys must leave exactly default_config, so nothing else is added, and
// loading must not create the file.
TEST(LoadConfig, MissingFileGivesDefaultsAndTheEnvironmentSecrets) {
    TempDir dir;
    const Environment env{{"AI_API_KEY", "k-1"}, {"WECOM_WEBHOOK_URL", "https://hook"}, {"QQ_EMAIL_AUTH_CODE", ""}};
    Config config = load_config(dir / "absent.yaml", env);
    EXPECT_EQ(config["ai"]["api_key"], "k-1");
    EXPECT_EQ(config["notification"]["wecom_webhook"], "https://hook");
    EXPECT_EQ(config["notification"]["qq_email_auth_code"], "");
    config["ai"].erase("api_key");
    config["notification"].erase("wecom_webhook");
    config["notification"].erase("qq_email_auth_code");
    EXPECT_EQ(config, default_config());
    EXPECT_FALSE(std::filesystem::exists(dir / "absent.yaml"));
}

TEST(LoadConfig, EmptyOrFalsyDocumentsMeanDefaults) {
    // Each of these, an empty list included, means defaults; a non-empty list is refused in the
    // table below. 23 is the size of the default exclude_dirs list.
    for (const char* yaml : {"", "~\n", "null", "# only a comment\n", "false", "{}", "[]"}) {
        TempDir dir;
        Config config = load_text(dir, yaml);
        EXPECT_EQ(config["web"]["port"], 8080) << yaml;
        EXPECT_EQ(config["exclude_dirs"].size(), 23u) << yaml;
    }
}

// Trace: exclude_dirs becomes exactly [build], web keeps its default host beside the new port, an
// unknown section survives with yes read as true, and 0.5 MB gives 500000 bytes, so a megabyte
// counts 1,000,000 bytes here.
TEST(LoadConfig, MergesSectionsKeyByKeyAndReplacesListsWhole) {
    TempDir dir;
    const Config config = load_text(dir,
                                    "exclude_dirs: [build]\n"
                                    "web: {port: 9000}\n"
                                    "custom: {kept: yes}\n"
                                    "snapshot: {max_file_size_mb: 0.5}\n");
    EXPECT_EQ(config["exclude_dirs"], Json::array({"build"}));
    EXPECT_EQ(config["web"]["port"], 9000);
    EXPECT_EQ(config["web"]["host"], "127.0.0.1");
    EXPECT_EQ(config["custom"]["kept"], true);
    EXPECT_EQ(max_file_size_bytes(config), 500000);
}

TEST(LoadConfig, RewritesTheOldTwoMinuteTimeoutOnly) {
    TempDir dir;
    // Only the exact value 120 becomes 30; 121 is kept.
    EXPECT_EQ(load_text(dir, "ai: {timeout_seconds: 120}")["ai"]["timeout_seconds"], 30);
    EXPECT_EQ(load_text(dir, "ai: {timeout_seconds: 121}")["ai"]["timeout_seconds"], 121);
    // Loaded again only to show that the rewrite happens in memory.
    load_text(dir, "ai: {timeout_seconds: 120}");
    // The file itself is never rewritten.
    EXPECT_EQ(fs::read_file(dir / "config.yaml"), "ai: {timeout_seconds: 120}");
}

TEST(LoadConfig, SecretsComeOnlyFromTheNamedVariables) {
    TempDir dir;
    // api_key_env points at MY_KEY, so AI_API_KEY is ignored; keys written in the file are
    // dropped, and the webhook is empty because its variable is absent.
    const Config config = load_text(dir,
                                    "ai: {api_key: from-file, api_key_env: MY_KEY}\n"
                                    "notification: {wecom_webhook: from-file}\n",
                                    {{"MY_KEY", "from-env"}, {"AI_API_KEY", "other"}});
    EXPECT_EQ(config["ai"]["api_key"], "from-env");
    EXPECT_EQ(config["notification"]["wecom_webhook"], "");
}

TEST(LoadConfig, RelativeVaultPathBecomesAbsoluteBesideTheFile) {
    TempDir dir;
    // The value is trimmed and joined to the canonical directory of the file; a value of only
    // spaces is kept as written.
    const Config config = load_text(dir, "obsidian: {vault_path: '  vault  '}");
    EXPECT_EQ(config["obsidian"]["vault_path"], (std::filesystem::canonical(dir.path()) / "vault").string());
    EXPECT_EQ(load_text(dir, "obsidian: {vault_path: '   '}")["obsidian"]["vault_path"], "   ");
}

// Each case breaks one rule and expects that rule's message. Floats such as 2.0 and 8080.0 are
// refused where integers are wanted, a boolean is not a port, a 20-digit port gets the same range
// message, and obsidian.diary_path is checked only when obsidian is enabled. YAML syntax errors
// carry the library's error kind after the prefix.
TEST(LoadConfig, ChecksRunInOrderWithTheirMessages) {
    struct Case {
        const char* yaml;
        const char* message;
    };
    const Case cases[] = {
        {"- a\n- b\n", "config root must be a mapping"},
        {"just text", "config root must be a mapping"},
        {"web: [1]\nai: 3", "web must be a mapping"},
        {"reviews: null", "reviews must be a mapping"},
        {"reports: {local_enabled: 1}", "reports.local_enabled must be a boolean"},
        {"reports: {directory: '  '}", "reports.directory must be a non-empty string"},
        {"reports: {directory: C:reports}", "reports.directory must be a relative path without '..'"},
        {"reports: {directory: /srv/x}", "reports.directory must be a relative path without '..'"},
        {"reports: {directory: '\\x'}", "reports.directory must be a relative path without '..'"},
        {"reports: {directory: a/../b}", "reports.directory must be a relative path without '..'"},
        {"reports: {directory: 'a\\..\\b'}", "reports.directory must be a relative path without '..'"},
        {"reports: {directory: '\\\\server\\share'}", "reports.directory must be a relative path without '..'"},
        {"obsidian: {enabled: 'true'}", "obsidian.enabled must be a boolean"},
        {"automation: {enabled: 0}", "automation.enabled must be a boolean"},
        {"notification: {wecom_enabled: null}", "notification.wecom_enabled must be a boolean"},
        {"notification: {qq_email_enabled: 'no'}", "notification.qq_email_enabled must be a boolean"},
        {"reviews: {auto_weekly: 1}", "reviews.auto_weekly must be a boolean"},
        {"automation: {timezone: ' '}", "automation.timezone must be a non-empty string"},
        {"automation: {timezone: UTC}", "automation.timezone must be Asia/Shanghai"},
        {"automation: {task_name: ''}", "automation.task_name must be a non-empty string of at most 100 characters"},
        {"notification: {wecom_webhook_env: ''}", "notification.wecom_webhook_env must be a non-empty string"},
        {"notification: {qq_email_auth_code_env: 5}", "notification.qq_email_auth_code_env must be a non-empty string"},
        {"notification: {qq_email_address: 5}", "notification.qq_email_address must be a string"},
        {"notification: {wecom_enabled: true, qq_email_enabled: true}", "only one notification channel can be enabled"},
        {"automation: {daily_time: '9:00'}", "automation.daily_time must use HH:MM"},
        {"automation: {daily_time: '24:00'}", "automation.daily_time must use HH:MM"},
        {"automation: {daily_time: 900}", "automation.daily_time must use HH:MM"},
        {"automation: {retry_count: 11}", "automation.retry_count must be between 0 and 10"},
        {"automation: {retry_count: 2.0}", "automation.retry_count must be between 0 and 10"},
        {"web: {port: true}", "web.port must be between 1 and 65535"},
        {"web: {port: 8080.0}", "web.port must be between 1 and 65535"},
        {"web: {port: 65536}", "web.port must be between 1 and 65535"},
        {"web: {port: 99999999999999999999}", "web.port must be between 1 and 65535"},
        {"web: {startup_task_name: null}", "web.startup_task_name must be a non-empty string of at most 100 characters"},
        {"ai: {base_url: ftp://x}", "ai.base_url must use http or https"},
        {"ai: {base_url: null}", "ai.base_url must use http or https"},
        {"ai: {timeout_seconds: 301}", "ai.timeout_seconds must be between 1 and 300"},
        {"ai: {max_prefill_items: -1}", "ai.max_prefill_items must be between 0 and 500"},
        {"snapshot: {max_file_size_mb: 0}", "snapshot.max_file_size_mb must be greater than 0"},
        {"snapshot: {max_file_size_mb: true}", "snapshot.max_file_size_mb must be greater than 0"},
        {"snapshot: {max_file_size_mb: .nan}", "snapshot.max_file_size_mb must be greater than 0"},
        {"obsidian: {enabled: true, diary_path: ''}", "obsidian.diary_path must be a non-empty relative path"},
        {"obsidian: {enabled: true, diary_path: /abs}", "obsidian.diary_path must stay inside the vault"},
        {"exclude_dirs: build", "exclude_dirs must be a list of strings"},
        {"exclude_extensions: [.tmp, 3]", "exclude_extensions must be a list of strings"},
        {"web: {port: [}", "failed to read config: ParserError"},
        {"a: 1\n---\nb: 2\n", "failed to read config: ComposerError"},
        // The first failing check wins.
        {"web: {port: 0}\nai: {timeout_seconds: 0}", "web.port must be between 1 and 65535"},
    };
    // The YAML text is printed on failure to show which case broke.
    for (const Case& c : cases) EXPECT_EQ(load_error(c.yaml), c.message) << c.yaml;
}

// Each limit is included: 23:59, retry 0, port 65535, an upper-case HTTP scheme, timeout 300,
// prefill 0 and a 100-character task name, while 101 characters are refused. WeCom may be enabled
// at load without its webhook, since wiring checks that.
TEST(LoadConfig, AcceptsTheBoundaryValues) {
    const std::string accepted[] = {
        "automation: {daily_time: '23:59'}",
        "automation: {retry_count: 0}",
        "web: {port: 65535}",
        "ai: {base_url: HTTP://localhost:8000/v1, timeout_seconds: 300, max_prefill_items: 0}",
        "automation: {task_name: " + std::string(100, 'x') + "}",
        "automation: {task_name: '" + std::string(33, ' ') + "任务'}",
        "reports: {directory: a/b}",
        "obsidian: {enabled: false, diary_path: /abs}",
        "notification: {wecom_enabled: true}",
    };
    for (const std::string& yaml : accepted) EXPECT_EQ(load_error(yaml), "(loaded)") << yaml;
    EXPECT_EQ(load_error("automation: {task_name: " + std::string(101, 'x') + "}"),
              "automation.task_name must be a non-empty string of at most 100 characters");
}

// A byte that is not UTF-8 raises ValueError, not ConfigError: the inner catch fails the test on a
// ConfigError, and EXPECT_THROW wants the ValueError to escape.
TEST(LoadConfig, FileThatIsNotUtf8FailsWithAValueError) {
    TempDir dir;
    EXPECT_THROW(
        {
            try {
                load_text(dir, "web: {host: \"\xff\"}");
            } catch (const ConfigError&) {
                FAIL() << "not a configuration error";
            }
        },
        ValueError);
}

TEST(LoadConfig, ShippedDefaultFileMatchesTheBuiltInDefaults) {
    TempDir dir;
    Config shipped = load_config(TALLWICK_DEFAULT_CONFIG, kNoSecrets);
    Config builtin = load_config(dir / "absent.yaml", kNoSecrets);
    // Both sides are dumped with the same options, so only their contents can differ.
    EXPECT_EQ(dump(shipped, {-1, ",", ":", true, false}), dump(builtin, {-1, ",", ":", true, false}));
}

TEST(RelativePathRule, ReadsPosixAndWindowsSyntax) {
    // Only a whole .. component counts as leaving the root, so a/..b and ... pass, and ab:c passes
    // because a drive prefix is a single letter.
    for (const char* ok : {"a/b", "reports", ".daily-report/reports", "a/..b", "...", "ab:c"}) {
        EXPECT_TRUE(paths::is_contained_relative_path(ok)) << ok;
    }
    // Refused: a leading slash or backslash, a drive letter with or without a path, UNC-style
    // roots in either form, and .. as any component with either separator.
    for (const char* bad : {"/x", "\\x", "C:", "C:reports", "c:\\x", "//srv/share", "\\\\srv\\share", "..", "a/..",
                            "a\\..\\b", "../x"}) {
        EXPECT_FALSE(paths::is_contained_relative_path(bad)) << bad;
    }
}

}  // namespace
}  // namespace tallwick
