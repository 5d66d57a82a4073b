// The data upgrade over real files: each starting state ends either upgraded and healthy or with
// every managed file exactly as it was.

#include "base/crypto.h"
#include "base/fs.h"
#include "desktop/managed_backup.h"
#include "desktop/managed_files.h"
#include "desktop/upgrade_error.h"
#include "desktop/upgrade_manager.h"
#include "desktop/upgrade_state.h"
#include "store/database_files.h"
#include "store/sqlite.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>

namespace tallwick {
namespace {

using testing::TempDir;

// A file's SHA-256. A database copied with the online backup carries the same pages, and only its
// two change counters (bytes 24-27 and 92-95 of the header) are new, so that connections that
// had the old file open never trust their cache of it; those are left out.
std::string digest(const std::filesystem::path& path) {
    std::string bytes = fs::read_file(path);
    // Only a file that starts with the 16-byte SQLite header and has at least 100 bytes, enough to
    // hold both counters, is masked. Anything else, such as the fake "db/0a1b2c3d.db" snapshot, is
    // hashed byte for byte.
    if (bytes.starts_with(std::string("SQLite format 3\0", 16)) && bytes.size() >= 100) {
        bytes.replace(24, 4, 4, '\0');
        bytes.replace(92, 4, 4, '\0');
    }
    return crypto::sha256_hex(bytes);
}

// The digest of every managed file and of every file below the managed directories.
std::map<std::string, std::string> managed_digests(const std::filesystem::path& root) {
    // Keys are paths relative to the root, so two maps compare file by file. A file that was
    // created or removed shows up as an extra or missing key.
    std::map<std::string, std::string> digests;
    for (const std::string& file : upgrade::managed_files()) {
        if (std::filesystem::exists(root / file)) digests[file] = digest(root / file);
    }
    for (const std::string& dir : upgrade::managed_directories()) {
        if (!std::filesystem::exists(root / dir)) continue;
        // Only regular files are hashed, so directories left behind or removed do not change the
        // map.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root / dir)) {
            if (entry.is_regular_file()) {
                digests[entry.path().lexically_relative(root).string()] = digest(entry.path());
            }
        }
    }
    return digests;
}

// A real SQLite database with one table and row, so the copy, the backup and the quick check below
// work on a real database file.
void make_run_store(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    sql::Connection db(path, 1000);
    db.exec("CREATE TABLE runs (run_id TEXT PRIMARY KEY); INSERT INTO runs VALUES ('r1');");
}

class UpgradeTest : public ::testing::Test {
protected:
    // Each test owns one temporary tree: the data root under data/Tallwick, the portable app root,
    // the lock directory and the shipped default configuration.
    TempDir dir;
    DesktopPaths paths{dir / "data" / "Tallwick"};
    std::filesystem::path app_root = dir / "app";
    std::filesystem::path lock_dir = dir / "locks";
    std::filesystem::path default_config = dir / "app" / "bin" / "config.default.yaml";
    // Counts calls of the health callback; a fresh start is expected to call it exactly once.
    int health_checks = 0;
    // The offset 8 * 3600 puts the clock at +08:00. Microseconds start at 123456, so the first
    // backup name is expected to begin "upgrade-20261215-093000-12345".
    int ticks = 0;  // every reading of the clock is a microsecond later
    bool health_fails = false;

    UpgradeTest() {
        std::filesystem::create_directories(lock_dir);
        dir.write("app/bin/config.default.yaml", "reports:\n  directory: .daily-report/reports\n");
    }

    UpgradeManager manager(const std::string& version = "1.1.3") {
        // The lambdas read `paths` and `lock_dir` through `this` at call time, so a test that
        // reassigns `paths` gets a manager and lock for the new root.
        return UpgradeManager(paths, {app_root}, version,
                              [this] { return std::make_unique<SingleInstance>("TallwickUpgrade", paths.data_root, lock_dir); },
                              [this] { return DateTime{{2026, 12, 15}, 9, 30, 0, 123456 + ticks++, 8 * 3600}; });
    }

    UpgradeResult prepare(const std::string& version = "1.1.3") {
        // The health callback checks that it is given root/config/config.yaml, and throws when
        // `health_fails` is set, to drive the rollback paths.
        return manager(version).prepare(default_config, [this](const auto& root, const auto& config) {
            ++health_checks;
            EXPECT_EQ(config, root / "config" / "config.yaml");
            if (health_fails) throw std::runtime_error("the configuration does not load");
        });
    }

    // Returns the code of an `UpgradeError`, or "" when `prepare` succeeds. Any other exception
    // escapes and fails the test.
    std::string failure_code(const std::string& version = "1.1.3") {
        try {
            prepare(version);
        } catch (const UpgradeError& e) {
            return e.code();
        }
        return "";
    }

    // A data root as an earlier version of this program leaves it.
    void make_current_data() {
        const auto& root = paths.data_root;
        std::filesystem::create_directories(root / "config");
        dir.write("data/Tallwick/config/config.yaml", "# mine\n");
        make_run_store(root / ".daily-report" / "agent.db");
        dir.write("data/Tallwick/.daily-report/folders.json", "[]");
        dir.write("data/Tallwick/.daily-report/reports/2026-12-14.md", "# 日报\n");
        // The content is not a database, so this snapshot is compared as raw bytes.
        dir.write("data/Tallwick/.daily-report/db/0a1b2c3d.db", "not really a database");
    }

    std::optional<UpgradeState> state() { return UpgradeStateStore(paths.upgrade_state_path()).load(); }
};

// With no data and no portable root, the default configuration is copied in, the state reads
// "ready"/"fresh", and the backups root exists but stays empty. `is_empty` would throw if it were
// missing.
TEST_F(UpgradeTest, AFreshStartSeedsTheConfigurationWithoutABackup) {
    const UpgradeResult result = prepare();
    EXPECT_FALSE(result.changed);
    EXPECT_EQ(result.source_kind, "fresh");
    EXPECT_EQ(fs::read_file(paths.config_path()), fs::read_file(default_config));
    EXPECT_EQ(state()->status, "ready");
    EXPECT_EQ(state()->source_kind, "fresh");
    EXPECT_TRUE(std::filesystem::is_empty(paths.backups_root()));
    EXPECT_EQ(health_checks, 1);
}

TEST_F(UpgradeTest, AReadyRootOnlyProvesItselfAndRecordsANewVersion) {
    // The first start seeds a fresh root and writes a "ready" state; the data written after it
    // stands for what that version left.
    prepare();
    make_current_data();
    const auto before = managed_digests(paths.data_root);

    // A ready root only runs the health check and records the new version: no backup and no change
    // reported.
    const UpgradeResult result = prepare("1.2.0");
    EXPECT_FALSE(result.changed);
    EXPECT_EQ(state()->app_version, "1.2.0");
    EXPECT_TRUE(std::filesystem::is_empty(paths.backups_root()));

    // A failing health check on this road restores nothing and changes nothing.
    health_fails = true;
    // Taken after 1.2.0 was recorded, so an identical file later shows that the failed 1.3.0 start
    // wrote no state.
    const auto state_before = fs::read_file(paths.upgrade_state_path());
    EXPECT_EQ(failure_code("1.3.0"), "upgrade_healthcheck_failed");
    EXPECT_EQ(fs::read_file(paths.upgrade_state_path()), state_before);
    auto after = managed_digests(paths.data_root);
    // The state file changed at 1.2.0, after `before` was taken, so it is left out of both maps.
    after.erase("upgrade-state.json");
    auto expected = before;
    expected.erase("upgrade-state.json");
    EXPECT_EQ(after, expected);
}

TEST_F(UpgradeTest, CurrentDataWithoutAStateIsBackedUpAndVerified) {
    make_current_data();
    const auto before = managed_digests(paths.data_root);
    const UpgradeResult result = prepare();
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(result.source_kind, "current");
    // The backup is named from the injected clock.
    EXPECT_TRUE(result.backup_name.starts_with("upgrade-20261215-093000-12345")) << result.backup_name;
    const ManagedBackup backup(paths.backups_root() / result.backup_name);
    EXPECT_NO_THROW(backup.validate());
    EXPECT_EQ(fs::read_file(backup.directory() / ".daily-report/reports/2026-12-14.md"), "# 日报\n");
    // Backing up leaves the live configuration byte for byte as it was.
    EXPECT_EQ(managed_digests(paths.data_root).at("config/config.yaml"), before.at("config/config.yaml"));

    // A tampered copy or a manifest row outside the managed set fails verification.
    dir.write(std::filesystem::relative(backup.directory() / ".daily-report/folders.json", dir.path()), "[{}]");
    EXPECT_THROW(backup.validate(), UpgradeError);
}

TEST_F(UpgradeTest, APortableLayoutIsBroughtInOnceWithoutOverwriting) {
    // The app root holds a portable layout: configuration, run store, folders, a dated report, a
    // stray file and a snapshot.
    dir.write("app/config.yaml", "# portable\n");
    make_run_store(app_root / ".daily-report" / "agent.db");
    dir.write("app/.daily-report/folders.json", R"([{"id":"0a1b2c3d","name":"w","path":"/w"}])");
    dir.write("app/.daily-report/reports/2026-12-01.md", "# 旧日报\n");
    dir.write("app/.daily-report/reports/desktop.ini", "stray");  // never a report: left alone
    dir.write("app/.daily-report/db/0a1b2c3d.db", "snapshot");
    dir.write("data/Tallwick/.dailyreportignore", "*.tmp\n");  // already there: kept
    dir.write("app/.dailyreportignore", "*.log\n");

    const UpgradeResult result = prepare();
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(result.source_kind, "current");  // the ignore file was already there
    const auto& root = paths.data_root;
    EXPECT_EQ(fs::read_file(root / "config/config.yaml"), "# portable\n");
    EXPECT_EQ(fs::read_file(root / ".dailyreportignore"), "*.tmp\n");
    EXPECT_EQ(fs::read_file(root / ".daily-report/reports/2026-12-01.md"), "# 旧日报\n");
    EXPECT_FALSE(std::filesystem::exists(root / ".daily-report/reports/desktop.ini"));
    EXPECT_EQ(fs::read_file(root / ".daily-report/db/0a1b2c3d.db"), "snapshot");
    // The copied run store must pass SQLite's quick check. The loop below checks that no
    // ".migrate" or "-shm" file is left in .daily-report.
    EXPECT_TRUE(sql::quick_check_ok(root / ".daily-report/agent.db"));
    for (const auto& entry : std::filesystem::directory_iterator(root / ".daily-report")) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".migrate")) << entry.path();
        EXPECT_FALSE(entry.path().filename().string().ends_with("-shm")) << entry.path();
    }

    // The next start finds nothing missing and takes the fast road, the stray file
    // notwithstanding.
    const auto backups = std::distance(std::filesystem::directory_iterator(paths.backups_root()), {});
    EXPECT_FALSE(prepare().changed);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(paths.backups_root()), {}), backups);
}

TEST_F(UpgradeTest, AFailedHealthCheckAfterAPortableCopyLeavesTheRootAsItWas) {
    make_current_data();
    // A portable report next to current data makes this start copy something in before the health
    // check fails.
    dir.write("app/.daily-report/reports/2026-12-01.md", "# 旧日报\n");
    const auto before = managed_digests(paths.data_root);
    health_fails = true;
    EXPECT_EQ(failure_code(), "upgrade_healthcheck_failed");
    auto after = managed_digests(paths.data_root);
    after.erase("upgrade-state.json");
    EXPECT_EQ(after, before);
    EXPECT_EQ(state()->status, "failed");
    EXPECT_EQ(state()->error_code, "upgrade_healthcheck_failed");
    // A failed start records "failed" with its code and keeps the backup name, so the backup can
    // still be found.
    EXPECT_FALSE(state()->backup_name.empty());

    // A fresh root that fails is emptied of what the attempt created.
    TempDir other;
    // Reassigning the paths moves the next `prepare` to a new empty root with no app root, which
    // takes the fresh road.
    paths = DesktopPaths{other / "Tallwick"};
    app_root = other / "no-app";
    EXPECT_EQ(failure_code(), "upgrade_healthcheck_failed");
    // The configuration seeded from the default is removed again when the health check fails.
    EXPECT_FALSE(std::filesystem::exists(paths.config_path()));
}

// Writes a file under any absolute path, creating its parents first, unlike `dir.write`, which
// takes a path relative to the fixture's directory.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    fs::atomic_write(path, text);
}

// Builds upgrade-state.json by hand, so a case can set the schema, status, completion time and
// backup name, and append raw extra text before the closing brace. Schema 2 reads as data written
// by a newer version, while schema 1 is rejected here only for a bad field.
std::string state_json(int schema, const std::string& status, const std::string& completed_at,
                       const std::string& backup_name, const std::string& extra = "") {
    return R"({"app_version":"1.0","backup_name":")" + backup_name + R"(","completed_at":")" + completed_at +
           R"(","error_code":"","schema_version":)" + std::to_string(schema) +
           R"(,"source_kind":"current","started_at":"","status":")" + status + "\"" + extra + "}";
}

TEST_F(UpgradeTest, StartsThatMustNotProceedTouchNothing) {
    // Declared outside the table, so a lock taken by a case is still held while `prepare` runs. It
    // is reset at the end of each iteration.
    std::unique_ptr<SingleInstance> holder;
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path& data, const std::filesystem::path& app)> arrange;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"downgrade", [](auto& data, auto&) { write_file(data / "upgrade-state.json", state_json(2, "ready", "", "")); },
         "upgrade_downgrade_blocked"},
        {"state with an extra key",
         [](auto& data, auto&) { write_file(data / "upgrade-state.json", state_json(1, "ready", "", "", R"(,"x":1)")); },
         "upgrade_source_invalid"},
        {"time stamp without offset",
         [](auto& data, auto&) {
             write_file(data / "upgrade-state.json", state_json(1, "ready", "2026-01-01T10:00:00", ""));
         },
         "upgrade_source_invalid"},
        {"backup name with a directory",
         [](auto& data, auto&) {
             write_file(data / "upgrade-state.json", state_json(1, "running", "", "x/upgrade-20260101-000000-000000"));
         },
         "upgrade_source_invalid"},
        {"an interrupted upgrade of current data without a backup",
         [](auto& data, auto&) { write_file(data / "upgrade-state.json", state_json(1, "running", "", "")); },
         "upgrade_restore_failed"},
        {"a link among the managed paths",
         [](auto& data, auto& app) {
             std::filesystem::create_directories(app / "elsewhere");
             // Makes the managed reports directory a symlink into the app root.
             std::filesystem::create_directory_symlink(app / "elsewhere", data / ".daily-report" / "reports");
         },
         "upgrade_source_invalid"},
        {"a portable root with only a configuration", [](auto&, auto& app) { write_file(app / "config.yaml", "# x\n"); },
         "upgrade_source_invalid"},
        {"a portable report not named by its date",
         [](auto&, auto& app) { write_file(app / ".daily-report/reports/notes.md", "x"); }, "upgrade_source_invalid"},
        {"the upgrade lock held elsewhere",
         [&](auto& data, auto&) {
             // A second lock with the same name, data root and lock directory, taken first, makes
             // the manager's own lock fail with "upgrade_in_progress".
             holder = std::make_unique<SingleInstance>("TallwickUpgrade", data, lock_dir);
             ASSERT_TRUE(holder->acquire());
         },
         "upgrade_in_progress"},
    };
    for (const Case& c : cases) {
        TempDir fresh;
        paths = DesktopPaths{fresh / "data" / "Tallwick"};
        app_root = fresh / "app";
        // An existing folders.json gives every case a data root that already holds data.
        write_file(paths.data_root / ".daily-report/folders.json", "[]");
        std::filesystem::create_directories(app_root);
        c.arrange(paths.data_root, app_root);
        const auto before = managed_digests(paths.data_root);
        EXPECT_EQ(failure_code(), c.code) << c.name;
        // Each refused start must leave every managed file, the configuration and the backups root
        // as they were.
        EXPECT_EQ(managed_digests(paths.data_root), before) << c.name;
        EXPECT_FALSE(std::filesystem::exists(paths.config_path())) << c.name;
        EXPECT_TRUE(!std::filesystem::exists(paths.backups_root()) || std::filesystem::is_empty(paths.backups_root()))
            << c.name;
        holder.reset();
    }
}

TEST_F(UpgradeTest, AnInterruptedUpgradeIsRolledBackBeforeAnythingElse) {
    make_current_data();
    const auto before = managed_digests(paths.data_root);
    // A backup taken at the earlier time, before the damage below, stands for the one an
    // interrupted upgrade would have made.
    const ManagedBackup backup =
        ManagedBackup::create(paths.data_root, paths.backups_root(), DateTime{{2026, 12, 14}, 8, 0, 0, 1, 0});
    // The upgrade stopped after changing things.
    dir.write("data/Tallwick/.daily-report/reports/2026-12-14.md", "half written");
    dir.write("data/Tallwick/.daily-report/reports/2026-12-15.md", "new");
    // A "running" state that names the backup is what makes the next start restore from it first.
    UpgradeStateStore(paths.upgrade_state_path())
        .save({1, "1.1.2", "running", "current", "2026-12-14T08:00:00+00:00", "", backup.name(), ""});

    health_fails = true;  // so that the restored data can be compared as it is
    EXPECT_EQ(failure_code(), "upgrade_healthcheck_failed");
    auto after = managed_digests(paths.data_root);
    after.erase("upgrade-state.json");
    EXPECT_EQ(after, before);
    health_fails = false;
    // After the rollback, a healthy start makes a normal upgrade of current data, backup included,
    // and records "ready".
    EXPECT_TRUE(prepare().changed);
    EXPECT_EQ(state()->status, "ready");
}

}  // namespace
}  // namespace tallwick
