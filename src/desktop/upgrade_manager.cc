/*
 * Prepares the data root before use: validates managed paths, takes the upgrade lock, and loads
 * the saved state. A ready root with nothing to bring in only gets the health check. Otherwise an
 * interrupted upgrade is rolled back, and a backup is taken whenever there is existing data, a
 * portable source or a saved state. The state is then saved as running before sources are copied
 * and the configuration is seeded and checked. On failure put_back restores the backup or removes
 * managed items and records the failure; on success the state becomes ready.
 */
#include "desktop/upgrade_manager.h"

#include "base/errors.h"
#include "base/failpoint.h"
#include "base/fs.h"
#include "desktop/managed_backup.h"
#include "desktop/managed_files.h"
#include "desktop/portable_source.h"
#include "desktop/upgrade_error.h"
#include "desktop/upgrade_state.h"
#include "platform/file_lock.h"

#include <optional>

namespace tallwick {

using namespace upgrade;

// Carries one attempt's store, its running state and its backup to put_back.
struct UpgradeManager::Context {
    UpgradeStateStore store;
    UpgradeState state;
    bool had_previous = false;
    std::optional<ManagedBackup> backup;
};

DateTime aware_local_now() {
    const std::int64_t micros = utc_now().epoch_microseconds();
    // The UTC offset is looked up for this instant in seconds, so it follows daylight-saving
    // changes.
    return DateTime::from_epoch_microseconds(micros, local_utc_offset_seconds(micros / 1'000'000));
}

UpgradeManager::UpgradeManager(DesktopPaths paths, std::vector<std::filesystem::path> portable_roots,
                               std::string app_version, LockFactory lock_factory, Clock clock)
    : paths_(std::move(paths)),
      portable_roots_(std::move(portable_roots)),
      app_version_(std::move(app_version)),
      lock_factory_(std::move(lock_factory)),
      clock_(clock ? std::move(clock) : Clock(aware_local_now)) {
    // Each call yields a new lock on the data root; prepare holds it only until it returns or
    // throws.
    if (!lock_factory_) {
        const std::filesystem::path root = paths_.data_root;
        lock_factory_ = [root] { return std::make_unique<SingleInstance>("TallwickUpgrade", root); };
    }
}

DateTime UpgradeManager::now() const {
    DateTime value = clock_();
    // A clock returning naive time gets the local offset of that instant, since saved stamps must
    // carry an offset to pass validation.
    if (!value.is_aware()) {
        value.utc_offset_seconds = local_utc_offset_seconds(value.epoch_microseconds() / 1'000'000);
    }
    return value;
}

std::string UpgradeManager::now_text() const { return now().isoformat(); }

template <typename Work>
auto UpgradeManager::with_runs_excluded(Work&& work) const {
    const std::filesystem::path data = paths_.data_root / ".daily-report";
    // Holding agent.lock makes a concurrent run and this work exclude each other; a held lock
    // fails as upgrade_in_progress. The work's value is returned, e.g. the created backup.
    if (!is_plain_directory(data)) return work();  // nothing there for a run to hold
    FileLock::Holder lock(data / "agent.lock", "0");
    if (!lock.acquired()) throw UpgradeError("upgrade_in_progress");
    return work();
}

void UpgradeManager::check_managed_paths() const {
    const auto& root = paths_.data_root;
    // A missing root passes; an existing one must be a plain directory and every listed entry must
    // lie below it.
    if (!exists_at(root)) return;
    if (!is_plain_directory(root)) throw UpgradeError("upgrade_source_invalid");
    for (const auto* list : {&other_checked_paths(), &managed_files(), &transient_files(), &managed_directories()}) {
        for (const std::string& relative : *list) check_below(root, root / relative, "upgrade_source_invalid");
    }
}

void UpgradeManager::remove_all_managed() const {
    const auto& root = paths_.data_root;
    for (const auto* list : {&managed_files(), &transient_files(), &managed_directories()}) {
        for (const std::string& relative : *list) {
            // check_below runs before each removal, so an entry escaping the root aborts with
            // upgrade_restore_failed.
            if (relative == "upgrade-state.json") continue;  // the state says what to finish
            check_below(root, root / relative, "upgrade_restore_failed");
            remove_managed_item(root / relative);
        }
    }
}

// A restore failure is saved, best effort, as upgrade_restore_failed and replaces the step's code.
// Otherwise the state records the caller's code, and the caller rethrows.
void UpgradeManager::put_back(Context& context, const std::string& code) {
    try {
        with_runs_excluded([&] {
            if (context.backup) {
                context.backup->restore(paths_.data_root);
            } else {
                remove_all_managed();
            }
            return 0;
        });
    } catch (const UpgradeError&) {
        try {
            UpgradeState failed = context.state;
            failed.status = "failed";
            failed.error_code = "upgrade_restore_failed";
            failed.completed_at = now_text();
            context.store.save(failed);
        } catch (...) {
        }
        throw UpgradeError("upgrade_restore_failed");
    }
    UpgradeState failed = context.state;
    failed.status = "failed";
    failed.error_code = code;
    failed.completed_at = now_text();
    context.store.save(failed);
}

UpgradeResult UpgradeManager::prepare(const std::filesystem::path& default_config, const HealthCheck& health_check) {
    const auto& root = paths_.data_root;
    check_managed_paths();
    try {
        paths_.ensure();
    } catch (const Error&) {
        throw UpgradeError("upgrade_source_invalid");
    }
    // Checked again after directories are created and again under the lock, since either step can
    // change what lies at the root.
    check_managed_paths();

    std::unique_ptr<SingleInstance> lock;
    try {
        lock = lock_factory_();
        if (!lock->acquire()) throw UpgradeError("upgrade_in_progress");
    } catch (...) {
        rethrow_as_upgrade_error("upgrade_in_progress");
    }
    check_managed_paths();

    Context context{UpgradeStateStore(paths_.upgrade_state_path()), {}, false, std::nullopt};
    const std::optional<UpgradeState> previous = context.store.load();
    // State written by a newer schema is never touched.
    if (previous && previous->schema_version > kDataSchemaVersion) throw UpgradeError("upgrade_downgrade_blocked");
    context.had_previous = previous.has_value();

    std::vector<PortableSource> sources;
    for (const auto& portable_root : portable_roots_) {
        if (auto source = PortableSource::inspect(portable_root)) sources.push_back(std::move(*source));
    }
    const auto run_health_check = [&] {
        try {
            health_check(root, paths_.config_path());
        } catch (...) {
            rethrow_as_upgrade_error("upgrade_healthcheck_failed");
        }
    };

    // Fast path: a ready data root with nothing left to bring in only proves it still works.
    bool nothing_missing = true;
    // With no sources this stays true.
    for (const auto& source : sources) nothing_missing = nothing_missing && !source.has_missing(root);
    if (previous && previous->status == "ready" && previous->schema_version == kDataSchemaVersion && nothing_missing) {
        run_health_check();
        // Only a version change is written, with no backup; the result reports nothing changed.
        if (previous->app_version != app_version_) {
            UpgradeState updated = *previous;
            updated.app_version = app_version_;
            updated.completed_at = now_text();
            updated.error_code.clear();
            context.store.save(updated);
        }
        return {false, previous->source_kind, previous->backup_name};
    }

    // An upgrade that stopped midway is rolled back before anything else.
    if (previous && previous->status == "running") {
        // Without a backup, a "fresh" attempt had nothing to keep, so removing managed items
        // restores it; any other kind cannot be restored and stops here.
        if (!previous->backup_name.empty()) {
            ManagedBackup backup(paths_.upgrade_backups_root() / previous->backup_name);
            with_runs_excluded([&] {
                backup.restore(root);
                return 0;
            });
        } else if (previous->source_kind == "fresh") {
            with_runs_excluded([&] {
                remove_all_managed();
                return 0;
            });
        } else {
            throw UpgradeError("upgrade_restore_failed");
        }
    }

    bool current = false;
    for (const std::string& file : managed_files()) {
        if (file != "upgrade-state.json" && exists_at(root / file)) current = true;
    }
    // The kind prefers existing data over portable sources: a root holding only the state file
    // plus one source gives "portable".
    for (const std::string& dir : managed_directories()) current = current || exists_at(root / dir);
    const std::string source_kind = current ? "current" : !sources.empty() ? "portable" : "fresh";
    const std::string started_at = now_text();

    // A first fresh installation takes no backup, so a failure removes what was seeded.
    if (current || !sources.empty() || previous) {
        const DateTime stamp = now();
        context.backup = with_runs_excluded(
            [&] { return ManagedBackup::create(root, paths_.upgrade_backups_root(), stamp); });
    }
    failpoint("upgrade_after_backup");
    context.state = UpgradeState{kDataSchemaVersion, app_version_, "running", source_kind, started_at, "",
                                 context.backup ? context.backup->name() : "", ""};
    // From here an interruption leaves "running", which the next prepare rolls back first.
    context.store.save(context.state);

    try {
        for (const auto& source : sources) source.copy_missing(root);
        failpoint("upgrade_after_copy");
        const auto config = paths_.config_path();
        // An existing configuration is kept if it is a plain file; only a missing one is seeded
        // from the default.
        if (exists_at(config)) {
            if (!is_plain_file(config)) throw UpgradeError("upgrade_config_invalid");
        } else {
            if (!is_plain_file(default_config)) throw UpgradeError("upgrade_config_invalid");
            try {
                paths_.seed_config(default_config);
            } catch (const Error&) {
                throw UpgradeError("upgrade_copy_failed");
            }
        }
        run_health_check();
    } catch (const UpgradeError& e) {
        put_back(context, e.code());
        throw;
    } catch (...) {
        put_back(context, "upgrade_healthcheck_failed");
        throw UpgradeError("upgrade_healthcheck_failed");
    }

    UpgradeState ready = context.state;
    ready.status = "ready";
    ready.completed_at = now_text();
    context.store.save(ready);
    // Only a fresh root without saved state reports no change, even though its configuration was
    // just seeded.
    return {!(source_kind == "fresh" && !previous), source_kind, ready.backup_name};
}

}  // namespace tallwick
