#pragma once

// The configuration file: built-in defaults overlaid by `config.yaml`, validated as a whole, with
// the vault path made absolute and the three secrets filled in from the environment. The program
// only ever reads this file.

#include "base/errors.h"
#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallwick {

// Every configuration problem; the message is one of the loader's fixed English texts.
class ConfigError : public ValueError {
public:
    using ValueError::ValueError;
};

// Variable name to value; stands in for the process environment.
using Environment = std::map<std::string, std::string>;

// The settings mapping: nested sections of YAML values (booleans, integers, fractions, text,
// lists, null). Keys the loader does not know stay in it untouched.
using Config = Json;

// The defaults, as a fresh copy.
Config default_config();

// The public OpenAI-compatible service used when `ai.base_url` is not set.
inline constexpr const char* kDefaultAiBaseUrl = "https://api.openai.com/v1";

// Loads `path` (a missing file means all defaults); the secrets come from `environment` (the
// program passes the process environment). Throws ConfigError, or ValueError for a file that is
// not UTF-8.
Config load_config(const std::filesystem::path& path, const Environment& environment);

// A setting's text, or `fallback` when it is missing, empty or not text.
std::string config_text(const Config& config, const char* section, const char* key, const std::string& fallback = "");
// True only for a setting that is the boolean true.
bool config_flag(const Config& config, const char* section, const char* key);

// Typed readers for sections that later modules use. They assume a validated configuration.
std::vector<std::string> config_string_list(const Config& config, const char* key);
std::int64_t max_file_size_bytes(const Config& config);

}  // namespace tallwick
