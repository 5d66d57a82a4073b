#pragma once

// Brings the data root into a known, healthy state for this version before the window opens and
// before every silent run: a fresh installation is seeded, an earlier portable layout is brought
// in, an interrupted upgrade is rolled back. Whenever it changes anything it first takes a
// verified backup, and on any failure it puts the backup back, so the person is left with
// upgraded data that passed the health check or with exactly the data they had.

#include "base/time.h"
#include "desktop/desktop_paths.h"
#include "platform/single_instance.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tallwick {

struct UpgradeResult {
    bool changed = false;
    std::string source_kind;
    std::string backup_name;
};

class UpgradeManager {
public:
    // Called with the data root and the configuration path; throws when the data is not usable.
    using HealthCheck = std::function<void(const std::filesystem::path&, const std::filesystem::path&)>;
    using LockFactory = std::function<std::unique_ptr<SingleInstance>()>;
    using Clock = std::function<DateTime()>;  // aware local time

    // `portable_roots`: where an earlier layout may have left data, in order (the installation
    // root first). Without a lock factory the "TallwickUpgrade" lock of the data root serves;
    // without a clock, local time.
    UpgradeManager(DesktopPaths paths, std::vector<std::filesystem::path> portable_roots, std::string app_version,
                   LockFactory lock_factory = {}, Clock clock = {});

    // Throws UpgradeError.
    UpgradeResult prepare(const std::filesystem::path& default_config, const HealthCheck& health_check);

private:
    struct Context;
    void check_managed_paths() const;
    void remove_all_managed() const;
    void put_back(Context& context, const std::string& code);
    std::string now_text() const;
    DateTime now() const;
    // Runs `work` holding the execution lock of runs, so that no run commits while the databases
    // are copied or replaced.
    template <typename Work>
    auto with_runs_excluded(Work&& work) const;

    DesktopPaths paths_;
    std::vector<std::filesystem::path> portable_roots_;
    std::string app_version_;
    LockFactory lock_factory_;
    Clock clock_;
};

// The current local time with its offset from UTC.
DateTime aware_local_now();

}  // namespace tallwick
