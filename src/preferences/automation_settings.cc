/*
 * Persists the automation settings and the result of the last silent run as two compact JSON files
 * under the data root. Every write is validated first and then replaced atomically with a sync
 * through write_json_file. Every read goes through read_json_file, which turns any read or parse
 * error into null, so load and last_result return the defaults or the empty result instead of
 * throwing. save checks folder ids against the caller's known set, while load accepts any
 * non-empty id.
 */
#include "preferences/automation_settings.h"

#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"

namespace tallwick {
namespace {

// Only these four statuses are accepted; any other value, including the empty string, is rejected.
bool valid_status(const std::string& status) {
    return status == "failed" || status == "partial" || status == "skipped" || status == "success";
}

// An empty code passes, so a success can be recorded without one. "disk_full" passes, "Disk-Full"
// fails on the capital and the hyphen, and 81 characters fail on length.
bool valid_error_code(const std::string& code) {
    if (code.size() > 80) return false;
    for (char c : code) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// An empty trigger means none was given, which matches the header's default argument.
bool valid_trigger(const std::string& trigger) { return trigger.empty() || trigger == "daily" || trigger == "login"; }

// An empty date means none was given; any other text must be accepted by parse_date.
bool valid_report_date(const std::string& date) { return date.empty() || parse_date(date).has_value(); }

// Any read or parse failure counts as no file.
Json read_json_file(const std::filesystem::path& path) {
    try {
        return parse_json(fs::read_file(path));
    } catch (const Error&) {
        return nullptr;
    }
}

// Creates the data root before atomic_write, so the target's directory exists; the compact dump is
// then synced to disk.
void write_json_file(const std::filesystem::path& data_root, const std::filesystem::path& path, const Json& value) {
    fs::ensure_directory(data_root);
    fs::atomic_write(path, dump(value, JsonFormat::compact()), fs::Sync::kYes);
}

}  // namespace

AutomationSettings validate_automation_settings(const AutomationSettings& settings,
                                                const std::set<std::string>* known_ids) {
    // The time is checked first, so a bad daily_time throws even when folder_ids is empty.
    if (!is_daily_time(settings.daily_time)) throw ValueError("invalid daily_time");
    AutomationSettings out;
    out.daily_time = settings.daily_time;
    std::set<std::string> seen;
    for (const std::string& id : settings.folder_ids) {
        if (id.empty()) throw ValueError("invalid folder_id");
        if (known_ids && !known_ids->contains(id)) throw ValueError("unknown folder_id");
        // known_ids is checked before duplicates are dropped, so a repeated unknown id still
        // throws. Only the first occurrence is kept: ["a","b","a"] gives ["a","b"].
        if (seen.insert(id).second) out.folder_ids.push_back(id);
    }
    return out;
}

AutomationSettings AutomationSettingsStore::load() const {
    const Json data = read_json_file(settings_path());
    // A missing or wrongly typed required key gives the defaults, not partial settings. The file's
    // "enabled" key is never read.
    if (!is_object(data) || !is_array(member(data, "folder_ids")) || !is_string(member(data, "daily_time"))) return {};
    AutomationSettings settings;
    settings.daily_time = member(data, "daily_time").get<std::string>();
    for (const Json& id : member(data, "folder_ids")) {
        // One non-string id discards the whole file's settings, not just that entry.
        if (!is_string(id)) return {};
        settings.folder_ids.push_back(id.get<std::string>());
    }
    // Without known_ids, only an empty id or a bad daily_time can fail here, and either one
    // returns the defaults.
    try {
        return validate_automation_settings(settings);
    } catch (const ValueError&) {
        return {};
    }
}

AutomationSettings AutomationSettingsStore::save(const AutomationSettings& settings,
                                                 const std::set<std::string>& known_ids) const {
    // Validation throws before anything is written, so a rejected call leaves the existing file as
    // it was.
    const AutomationSettings valid = validate_automation_settings(settings, &known_ids);
    Json data = Json::object();
    // Written as true whatever settings.enabled holds.
    data["enabled"] = true;
    data["daily_time"] = valid.daily_time;
    // The deduplicated list is stored, and the same value is returned, so the caller sees what is
    // on disk.
    data["folder_ids"] = valid.folder_ids;
    write_json_file(data_root_, settings_path(), data);
    return valid;
}

void AutomationSettingsStore::record_result(const std::string& status, const std::string& error_code,
                                            const std::string& trigger, const std::string& report_date) const {
    // All four checks run before the JSON is built, so a rejected result never replaces the
    // previous one.
    if (!valid_status(status)) throw ValueError("invalid status");
    if (!valid_error_code(error_code)) throw ValueError("invalid error_code");
    if (!valid_trigger(trigger)) throw ValueError("invalid trigger");
    if (!valid_report_date(report_date)) throw ValueError("invalid report_date");
    Json data = Json::object();
    data["status"] = status;
    data["error_code"] = error_code;
    data["trigger"] = trigger;
    data["report_date"] = report_date;
    write_json_file(data_root_, result_path(), data);
}

AutomationResult AutomationSettingsStore::last_result() const {
    const Json data = read_json_file(result_path());
    // status and error_code are required strings; a file without them reads as no result.
    if (!is_object(data) || !is_string(member(data, "status")) || !is_string(member(data, "error_code"))) return {};
    // trigger and report_date are optional keys. An absent key reads as empty, but a present
    // non-string value yields nullopt, which rejects the whole record below.
    const auto optional_text = [&](const char* key) -> std::optional<std::string> {
        if (!data.contains(key)) return std::string();
        if (!is_string(data[key])) return std::nullopt;
        return data[key].get<std::string>();
    };
    const auto trigger = optional_text("trigger");
    const auto report_date = optional_text("report_date");
    AutomationResult result{data["status"].get<std::string>(), data["error_code"].get<std::string>(),
                            trigger.value_or(""), report_date.value_or("")};
    // The file is checked again with the same rules as record_result, so a hand-edited status such
    // as "done" gives the empty result.
    if (!trigger || !report_date || !valid_status(result.status) || !valid_error_code(result.error_code) ||
        !valid_trigger(result.trigger) || !valid_report_date(result.report_date)) {
        return {};
    }
    return result;
}

}  // namespace tallwick
