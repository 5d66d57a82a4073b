/*
 * Stores the upgrade state as one JSON object. load returns nothing when the file is absent and
 * rejects anything malformed as upgrade_source_invalid. Rejected input includes a non-file,
 * unparsable text, a wrong key count or type, or values failing valid. save runs the same valid
 * check before an atomic, synced write, so what it writes load accepts.
 */
#include "desktop/upgrade_state.h"

#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/regex.h"
#include "base/time.h"
#include "desktop/managed_files.h"
#include "desktop/upgrade_error.h"

namespace tallwick {
namespace {

bool is_stamp(const std::string& text) {
    // An empty stamp is allowed, as for completed_at while running; any other must parse as an ISO
    // date-time with an offset.
    if (text.empty()) return true;
    const auto parsed = parse_iso_datetime(text);
    return parsed && parsed->is_aware();
}

bool valid(const UpgradeState& s) {
    // "2.4.1" and "2.4.1-beta.2" match; "2" does not, and at most four numeric parts are allowed.
    static const Regex version(R"(^[0-9]+(?:\.[0-9]+){1,3}(?:[-+][A-Za-z0-9.-]+)?$)");
    static const Regex backup(R"(^upgrade-[0-9]{8}-[0-9]{6}-[0-9]{6}$)");
    return s.schema_version >= 0 && version.full_match(s.app_version) &&
           (s.status == "ready" || s.status == "failed" || s.status == "running") &&
           (s.source_kind == "fresh" || s.source_kind == "current" || s.source_kind == "portable") &&
           is_stamp(s.started_at) && is_stamp(s.completed_at) &&
           (s.backup_name.empty() || backup.full_match(s.backup_name)) &&
           (s.error_code.empty() || UpgradeError::is_code(s.error_code));
}

}  // namespace

std::optional<UpgradeState> UpgradeStateStore::load() const {
    // A missing file means no earlier upgrade.
    if (!upgrade::exists_at(path_)) return std::nullopt;
    if (!upgrade::is_plain_file(path_)) throw UpgradeError("upgrade_source_invalid");
    Json data;
    try {
        data = parse_json(fs::read_file(path_));
    } catch (const Error&) {
        throw UpgradeError("upgrade_source_invalid");
    }
    static const char* kKeys[] = {"schema_version", "app_version", "status",      "source_kind",
                                  "started_at",     "completed_at", "backup_name", "error_code"};
    // Exactly eight members, each of the eight keys with the right type, rules out both missing
    // and extra keys.
    if (!is_object(data) || data.size() != 8) throw UpgradeError("upgrade_source_invalid");
    for (const char* key : kKeys) {
        const Json& value = member(data, key);
        const bool ok = std::string(key) == "schema_version" ? is_integer(value) : is_string(value);
        if (!ok) throw UpgradeError("upgrade_source_invalid");
    }
    UpgradeState state{data["schema_version"].get<std::int64_t>(),
                       data["app_version"].get<std::string>(),
                       data["status"].get<std::string>(),
                       data["source_kind"].get<std::string>(),
                       data["started_at"].get<std::string>(),
                       data["completed_at"].get<std::string>(),
                       data["backup_name"].get<std::string>(),
                       data["error_code"].get<std::string>()};
    if (!valid(state)) throw UpgradeError("upgrade_source_invalid");
    return state;
}

void UpgradeStateStore::save(const UpgradeState& state) const {
    // An invalid state is refused with ValueError, not UpgradeError, and nothing is written.
    if (!valid(state)) throw ValueError("invalid upgrade state");
    Json data = Json::object();
    data["app_version"] = state.app_version;
    data["backup_name"] = state.backup_name;
    data["completed_at"] = state.completed_at;
    data["error_code"] = state.error_code;
    data["schema_version"] = state.schema_version;
    data["source_kind"] = state.source_kind;
    data["started_at"] = state.started_at;
    data["status"] = state.status;
    // Synced atomic replacement means a crash leaves either the previous file or the new one.
    fs::atomic_write(path_, dump(data), fs::Sync::kYes);
}

}  // namespace tallwick
