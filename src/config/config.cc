/*
 * Builds the program's configuration as JSON. The defaults come first, the YAML file is
 * deep-merged over them, and the merged result is validated. The vault path is then made absolute,
 * and values named by environment variables are added. Steps run in that order, so validation
 * checks the merged values but never the environment secrets. Errors are ConfigError through fail,
 * except a file that is not UTF-8, which raises ValueError. The accessor functions at the end read
 * the finished Config and fall back when a value is missing or has the wrong type.
 */
#include "config/config.h"

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "config/yaml_reader.h"

#include <cmath>
#include <limits>


namespace tallwick {
namespace {

// Each of these must be a mapping after the merge. The defaults supply all of them, so only a file
// that replaces one with a non-mapping fails.
const char* const kSections[] = {"web", "ai", "snapshot", "obsidian", "reports", "automation", "notification",
                                 "reviews"};

[[noreturn]] void fail(const std::string& message) { throw ConfigError(message); }

// A string of only whitespace counts as blank.
bool is_nonblank_string(const Json& v) { return v.is_string() && !text::strip(v.get<std::string>()).empty(); }

bool is_int_between(const Json& v, std::int64_t low, std::int64_t high) {
    if (!is_integer(v)) return false;
    // An unsigned value above the signed range is out of every range we check.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) return false;
    const std::int64_t n = v.get<std::int64_t>();
    return n >= low && n <= high;
}

// The length is taken with text::length, not the byte size.
bool is_task_name(const Json& v) { return is_nonblank_string(v) && text::length(v.get<std::string>()) <= 100; }

// Exactly two digits, a colon and two digits: "09:00" passes, while "9:00" and "24:00" fail.
bool is_daily_time(const Json& v) {
    if (!v.is_string()) return false;
    const std::string s = v.get<std::string>();
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (s.size() != 5 || !digit(s[0]) || !digit(s[1]) || s[2] != ':' || !digit(s[3]) || !digit(s[4])) return false;
    const int hours = (s[0] - '0') * 10 + (s[1] - '0');
    const int minutes = (s[3] - '0') * 10 + (s[4] - '0');
    return hours <= 23 && minutes <= 59;
}

// The scheme of a URL as a URL parser reads it: letters, digits, "+", "-" and "." after a first
// letter, up to the first colon.
bool has_http_scheme(const Json& v) {
    if (!v.is_string()) return false;
    const std::string s = v.get<std::string>();
    const std::size_t colon = s.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = s[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!(alpha || (i > 0 && other))) return false;
        scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    return scheme == "http" || scheme == "https";
}

// An empty list passes.
bool is_string_list(const Json& v) {
    if (!v.is_array()) return false;
    for (const Json& item : v) {
        if (!item.is_string()) return false;
    }
    return true;
}

// Mappings merge key by key. Any other value replaces the base value, so a file's exclude_dirs
// list replaces the whole default list instead of extending it.
void deep_merge(Json& base, const Json& overlay) {
    for (auto it = overlay.begin(); it != overlay.end(); ++it) {
        auto existing = base.find(it.key());
        if (existing != base.end() && existing->is_object() && it->is_object()) {
            deep_merge(*existing, *it);
        } else {
            base[it.key()] = *it;
        }
    }
}

// Python-like truthiness of a parsed root: nothing, false, zero and empty containers count as an
// empty file.
bool is_empty_root(const Json& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
    if (v.is_number_float()) return v.get<double>() == 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return v.empty();
    return false;
}

// Sections are checked first so that the indexing and get<bool> calls below only ever read
// mappings and validated booleans. The first failing rule is the error reported.
void validate(const Config& config) {
    for (const char* section : kSections) {
        if (!member(config, section).is_object()) fail(std::string(section) + " must be a mapping");
    }
    const Json& web = config["web"];
    const Json& ai = config["ai"];
    const Json& snapshot = config["snapshot"];
    const Json& obsidian = config["obsidian"];
    const Json& reports = config["reports"];
    const Json& automation = config["automation"];
    const Json& notification = config["notification"];
    const Json& reviews = config["reviews"];

    if (!member(reports, "local_enabled").is_boolean()) fail("reports.local_enabled must be a boolean");
    const Json& directory = member(reports, "directory");
    if (!is_nonblank_string(directory)) fail("reports.directory must be a non-empty string");
    if (!paths::is_contained_relative_path(directory.get<std::string>())) {
        fail("reports.directory must be a relative path without '..'");
    }
    if (!member(obsidian, "enabled").is_boolean()) fail("obsidian.enabled must be a boolean");
    if (!member(automation, "enabled").is_boolean()) fail("automation.enabled must be a boolean");
    if (!member(notification, "wecom_enabled").is_boolean()) fail("notification.wecom_enabled must be a boolean");
    if (!member(notification, "qq_email_enabled").is_boolean()) {
        fail("notification.qq_email_enabled must be a boolean");
    }
    for (const char* field : {"enabled", "auto_weekly", "auto_monthly"}) {
        if (!member(reviews, field).is_boolean()) fail(std::string("reviews.") + field + " must be a boolean");
    }
    const Json& timezone = member(automation, "timezone");
    if (!is_nonblank_string(timezone)) fail("automation.timezone must be a non-empty string");
    if (timezone.get<std::string>() != "Asia/Shanghai") fail("automation.timezone must be Asia/Shanghai");
    if (!is_task_name(member(automation, "task_name"))) {
        fail("automation.task_name must be a non-empty string of at most 100 characters");
    }
    if (!is_nonblank_string(member(notification, "wecom_webhook_env"))) {
        fail("notification.wecom_webhook_env must be a non-empty string");
    }
    if (!is_nonblank_string(member(notification, "qq_email_auth_code_env"))) {
        fail("notification.qq_email_auth_code_env must be a non-empty string");
    }
    // These two may be absent, but if present they must be strings.
    for (const char* field : {"qq_email_address", "qq_email_recipient"}) {
        const auto it = notification.find(field);
        if (it != notification.end() && !it->is_string()) {
            fail(std::string("notification.") + field + " must be a string");
        }
    }
    if (notification["wecom_enabled"].get<bool>() && notification["qq_email_enabled"].get<bool>()) {
        fail("only one notification channel can be enabled");
    }
    if (!is_daily_time(member(automation, "daily_time"))) fail("automation.daily_time must use HH:MM");
    if (!is_int_between(member(automation, "retry_count"), 0, 10)) {
        fail("automation.retry_count must be between 0 and 10");
    }
    if (!is_int_between(member(web, "port"), 1, 65535)) fail("web.port must be between 1 and 65535");
    if (!is_task_name(member(web, "startup_task_name"))) {
        fail("web.startup_task_name must be a non-empty string of at most 100 characters");
    }
    if (!has_http_scheme(member(ai, "base_url"))) fail("ai.base_url must use http or https");
    if (!is_int_between(member(ai, "timeout_seconds"), 1, 300)) fail("ai.timeout_seconds must be between 1 and 300");
    if (!is_int_between(member(ai, "max_prefill_items"), 0, 500)) {
        fail("ai.max_prefill_items must be between 0 and 500");
    }
    const Json& size = member(snapshot, "max_file_size_mb");
    // A value not greater than 0, NaN included, fails, because the comparison is false.
    if (!is_number(size) || !(size.get<double>() > 0)) fail("snapshot.max_file_size_mb must be greater than 0");
    if (obsidian["enabled"].get<bool>()) {
        const auto it = obsidian.find("diary_path");
        // If diary_path is absent, "Daily" is checked instead.
        const Json diary = it == obsidian.end() ? Json("Daily") : *it;
        if (!is_nonblank_string(diary)) fail("obsidian.diary_path must be a non-empty relative path");
        if (!paths::is_contained_relative_path(diary.get<std::string>())) fail("obsidian.diary_path must stay inside the vault");
    }
    // The scanner takes these two as lists of names; anything else would silently scan too much.
    if (!is_string_list(member(config, "exclude_dirs"))) fail("exclude_dirs must be a list of strings");
    if (!is_string_list(member(config, "exclude_extensions"))) fail("exclude_extensions must be a list of strings");
}

// An unset variable gives an empty string.
std::string env_value(const Environment& env, const std::string& name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

// Non-string scalars become text, such as 123 giving "123" and true giving "True". Lists and
// mappings fail.
std::string scalar_text(const Json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number()) return v.dump();
    fail("obsidian.vault_path must be a string");
}

// A blank vault path is left exactly as written. Otherwise "~" is expanded and a relative path is
// anchored at the configuration file's directory, not the working directory. For example, "notes"
// beside /home/u/app/config.yaml becomes /home/u/app/notes. This runs after validation, so
// obsidian is a mapping.
void absolutize_vault_path(Config& config, const std::filesystem::path& config_path) {
    Json& obsidian = config["obsidian"];
    const auto it = obsidian.find("vault_path");
    if (it == obsidian.end()) return;
    const std::string vault = text::strip(scalar_text(*it));
    if (vault.empty()) return;
    std::filesystem::path path = fs::expand_user(vault);
    if (path.is_relative()) path = fs::resolve(config_path).parent_path() / path;
    *it = fs::resolve(path).string();
}

}  // namespace

// Every key that validate requires is present and valid here, so a missing or empty file still
// gives a valid configuration.
Config default_config() {
    Config c = Config::object();
    c["exclude_dirs"] = Json::array({".daily-report", ".scans", ".git", "node_modules", "__pycache__", ".pytest_cache",
                                     ".idea", ".vscode", ".vs", ".cache", ".sync", ".dropbox.cache", ".smart-env",
                                     ".obsidian", "QQPCMgr", "$RECYCLE.BIN", "System Volume Information",
                                     "$WinREAgent", "cache", "caches", "temp", "tmp", "logs"});
    c["exclude_extensions"] = Json::array({".tmp", ".lnk", ".bak"});
    c["obsidian"] = {{"enabled", false},
                     {"vault_path", ""},
                     {"diary_path", "Daily"},
                     {"start_marker", "<!-- daily-aggregation:start -->"},
                     {"end_marker", "<!-- daily-aggregation:end -->"}};
    c["reports"] = {{"local_enabled", true}, {"directory", ".daily-report/reports"}};
    c["ai"] = {{"enabled", true},
               {"api_key_env", "AI_API_KEY"},
               {"base_url", kDefaultAiBaseUrl},
               {"model", "gpt-4o-mini"},
               {"prefill_model", "gpt-4o-mini"},
               {"max_prefill_items", 50},
               {"timeout_seconds", 30},
               // The two provider presets' base URLs, overridable so that tests can use local peers.
               {"deepseek_base_url", "https://api.deepseek.com/v1"},
               {"mimo_base_url", "https://api.xiaomimimo.com/v1"}};
    c["web"] = {{"host", "127.0.0.1"}, {"port", 8080}, {"auto_open", true}, {"startup_task_name", "TallwickWeb"}};
    c["snapshot"] = {{"max_file_size_mb", 100}};
    c["automation"] = {{"enabled", false},
                       {"daily_time", "18:00"},
                       {"timezone", "Asia/Shanghai"},
                       {"retry_count", 2},
                       {"task_name", "TallwickAgent"}};
    c["reviews"] = {{"enabled", true}, {"auto_weekly", true}, {"auto_monthly", true}};
    c["notification"] = {{"wecom_enabled", false},
                         {"wecom_webhook_env", "WECOM_WEBHOOK_URL"},
                         {"qq_email_enabled", false},
                         {"qq_email_address", ""},
                         {"qq_email_recipient", ""},
                         {"qq_email_auth_code_env", "QQ_EMAIL_AUTH_CODE"},
                         // The services' fixed addresses, overridable so that tests can use local peers.
                         {"wecom_host", "qyapi.weixin.qq.com"},
                         {"qq_smtp_host", "smtp.qq.com"},
                         {"qq_smtp_port", 465},
                         {"qq_email_domain", "qq.com"}};
    return c;
}

Config load_config(const std::filesystem::path& path, const Environment& environment) {
    Config config = default_config();
    std::error_code ec;
    // A path whose existence check errors is treated like a missing file, leaving the defaults in
    // place.
    if (std::filesystem::exists(path, ec)) {
        std::string raw;
        try {
            raw = fs::read_file(path);
        } catch (const Error&) {
            // The message names only the error class, not the path or the operating system error.
            fail("failed to read config: OSError");
        }
        if (!text::is_valid_utf8(raw)) throw ValueError("config file is not valid UTF-8");
        Json parsed;
        try {
            parsed = parse_yaml(raw);
        } catch (const YamlError& e) {
            // Only the kind of the YAML error goes into the message.
            fail("failed to read config: " + e.kind());
        }
        if (is_empty_root(parsed)) parsed = Json::object();
        if (!parsed.is_object()) fail("config root must be a mapping");
        // Older installations wrote 120 seconds, which made a stalled chat request hold the daily
        // run for two minutes; that one value is read as 30.
        if (auto ai = parsed.find("ai"); ai != parsed.end() && ai->is_object()) {
            // Runs before the merge, so the rewritten 30 is what overrides the default.
            if (auto t = ai->find("timeout_seconds"); t != ai->end() && is_number(*t) && *t == 120) *t = 30;
        }
        deep_merge(config, parsed);
    }
    validate(config);
    absolutize_vault_path(config, path);

    const Environment& env = environment;
    Json& ai = config["ai"];
    const Json& key_env = member(ai, "api_key_env");
    // Secrets are added after validation, with empty strings for unset variables. A non-string
    // api_key_env falls back to AI_API_KEY, while the two notification variable names are already
    // validated as strings.
    ai["api_key"] = env_value(env, key_env.is_string() ? key_env.get<std::string>() : "AI_API_KEY");
    Json& notification = config["notification"];
    notification["wecom_webhook"] = env_value(env, notification["wecom_webhook_env"].get<std::string>());
    notification["qq_email_auth_code"] = env_value(env, notification["qq_email_auth_code_env"].get<std::string>());
    return config;
}

// A missing value, a non-string value and an empty string all give the fallback.
std::string config_text(const Config& config, const char* section, const char* key, const std::string& fallback) {
    const Json& v = member(member(config, section), key);
    return v.is_string() && !v.get<std::string>().empty() ? v.get<std::string>() : fallback;
}

// A missing or non-boolean value reads as false.
bool config_flag(const Config& config, const char* section, const char* key) {
    const Json& v = member(member(config, section), key);
    return v.is_boolean() && v.get<bool>();
}

// Non-string items are skipped instead of failing.
std::vector<std::string> config_string_list(const Config& config, const char* key) {
    std::vector<std::string> out;
    for (const Json& item : member(config, key)) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

// Megabytes are decimal and fractional bytes are truncated, so 0.5 gives 500,000. Anything at or
// above 9.2e18 bytes, just under the int64 maximum, gives the maximum, so the cast below cannot
// overflow.
std::int64_t max_file_size_bytes(const Config& config) {
    const double mb = member(member(config, "snapshot"), "max_file_size_mb").get<double>();
    const double bytes = std::trunc(mb * 1'000'000.0);
    // An infinite or huge limit means no limit at all.
    if (!std::isfinite(bytes) || bytes >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(bytes);
}

}  // namespace tallwick
