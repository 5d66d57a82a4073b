/*
 * Tests three preference stores. AutomationSettingsStore keeps the daily time, chosen folders and
 * the last run result in JSON files; OutputSettingsStore normalises and checks local and Obsidian
 * destinations on both save and load; ExportDestinationRegistry hands out single-use folder grants
 * that expire against an injected clock. error_of returns the message of whatever the callback
 * throws, so the exact user-facing texts can be compared, and refused saves are checked to leave
 * the stored files unchanged.
 */
#include "base/errors.h"
#include "base/fs.h"
#include "preferences/automation_settings.h"
#include "preferences/export_destinations.h"
#include "preferences/output_settings.h"
#include "support/errors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tallwick {
namespace {

using testing::error_of;
using testing::TempDir;

TEST(AutomationSettingsStore, SavesValidatedSettingsCompactAndReadsThemBack) {
    TempDir dir;
    AutomationSettingsStore store(dir.path());
    // With no file, load gives the defaults: 16:30 and no folders.
    EXPECT_EQ(store.load().daily_time, "16:30");
    EXPECT_TRUE(store.load().folder_ids.empty());

    // The second argument lists the known folder ids; duplicates are dropped keeping first-seen
    // order.
    const auto saved = store.save({true, "00:00", {"a", "b", "a"}}, {"a", "b"});
    EXPECT_EQ(saved.folder_ids, (std::vector<std::string>{"a", "b"}));
    // Written as compact JSON with keys in this order.
    EXPECT_EQ(fs::read_file(store.settings_path()), R"({"enabled":true,"daily_time":"00:00","folder_ids":["a","b"]})");
    EXPECT_EQ(store.load().folder_ids, saved.folder_ids);

    struct Case { std::string time; std::vector<std::string> ids; std::string error; };
    // Times need HH:MM with hour 00 to 23 and minute 00 to 59; an empty id is invalid and an id
    // outside the known list is unknown.
    for (const Case& c : std::vector<Case>{{"24:00", {"a"}, "invalid daily_time"},
                                           {"9:30", {"a"}, "invalid daily_time"},
                                           {"18:60", {"a"}, "invalid daily_time"},
                                           {"23:59", {""}, "invalid folder_id"},
                                           {"23:59", {"a", "zz"}, "unknown folder_id"}}) {
        EXPECT_EQ(error_of([&] { store.save({true, c.time, c.ids}, {"a", "b"}); }), c.error) << c.time;
    }
    EXPECT_EQ(store.load().daily_time, "00:00");  // nothing was written by the refused saves
}

TEST(AutomationSettingsStore, DamagedOrInvalidFilesGiveTheDefaults) {
    TempDir dir;
    AutomationSettingsStore store(dir.path());
    // Unparsable JSON, a non-object, a bad time, a non-array or non-string folder list each make
    // load fall back to all defaults.
    for (const std::string& content : {std::string("not json"), std::string("[]"),
                                       std::string(R"({"daily_time":"25:00","folder_ids":[]})"),
                                       std::string(R"({"daily_time":"08:00","folder_ids":"a"})"),
                                       std::string(R"({"daily_time":"08:00","folder_ids":[1]})")}) {
        dir.write("automation_settings.json", content);
        EXPECT_EQ(store.load().daily_time, "16:30") << content;
    }
    // The file says enabled false, yet load reports true; folder ids are not checked against a
    // known list on load.
    dir.write("automation_settings.json", R"({"enabled":false,"daily_time":"08:00","folder_ids":["x"]})");
    EXPECT_TRUE(store.load().enabled);
    EXPECT_EQ(store.load().daily_time, "08:00");
}

TEST(AutomationSettingsStore, RecordsAndReadsTheLastResult) {
    TempDir dir;
    AutomationSettingsStore store(dir.path());
    EXPECT_EQ(store.last_result().status, "");
    // Arguments are status, error_code, trigger and report_date.
    store.record_result("partial", "ai_report_degraded", "daily", "2026-12-15");
    EXPECT_EQ(fs::read_file(store.result_path()),
              R"({"status":"partial","error_code":"ai_report_degraded","trigger":"daily","report_date":"2026-12-15"})");
    EXPECT_EQ(store.last_result().error_code, "ai_report_degraded");

    // An unlisted status, an error code with capitals or a hyphen, the trigger weekly and a date
    // without zero padding are each refused.
    EXPECT_EQ(error_of([&] { store.record_result("done"); }), "invalid status");
    EXPECT_EQ(error_of([&] { store.record_result("failed", "Bad-Code"); }), "invalid error_code");
    EXPECT_EQ(error_of([&] { store.record_result("failed", "", "weekly"); }), "invalid trigger");
    EXPECT_EQ(error_of([&] { store.record_result("failed", "", "daily", "2025-2-3"); }), "invalid report_date");
    // Refused records leave the earlier result in place.
    EXPECT_EQ(store.last_result().status, "partial");

    dir.write("automation_last_result.json", R"({"status":"failed","error_code":"","trigger":"weekly"})");
    // A stored result with an invalid trigger reads back as an empty result.
    EXPECT_EQ(store.last_result().status, "");
    dir.write("automation_last_result.json", R"({"status":"skipped","error_code":"no_folders_selected"})");
    // Missing fields read as empty strings while the rest of the result is kept.
    EXPECT_EQ(store.last_result().status, "skipped");
    EXPECT_EQ(store.last_result().trigger, "");
}

TEST(OutputSettingsStore, DefaultsSaveAndLoad) {
    TempDir dir;
    std::filesystem::create_directories(dir / "reports");
    OutputSettingsStore store(dir.path(), dir / "reports");
    EXPECT_TRUE(store.load().local_enabled);
    // The default local directory is the canonical reports directory, and nothing is written until
    // a save.
    EXPECT_EQ(store.load().local_directory, std::filesystem::canonical(dir / "reports"));
    EXPECT_FALSE(std::filesystem::exists(store.path()));

    std::filesystem::create_directories(dir / "elsewhere");
    OutputSettings settings;
    // The trailing "." is removed by canonicalising the directory.
    settings.local_directory = dir / "elsewhere" / "." ;
    settings.obsidian_vault = "/not/used";
    // Trimmed, backslashes turned into slashes, repeated separators collapsed and "." parts
    // dropped, giving a/b/c.
    settings.obsidian_diary_path = " a\\\\b/./c ";
    const OutputSettings saved = store.save(settings);
    EXPECT_EQ(saved.obsidian_diary_path, "a/b/c");
    const std::string dir_text = std::filesystem::canonical(dir / "elsewhere").string();
    // Unlike the automation store, this file uses sorted keys with ", " and ": " separators; the
    // vault is stored empty because Obsidian output is off.
    EXPECT_EQ(fs::read_file(store.path()), "{\"local_directory\": \"" + dir_text +
                                               "\", \"local_enabled\": true, \"obsidian_diary_path\": \"a/b/c\", "
                                               "\"obsidian_enabled\": false, \"obsidian_vault\": \"\"}");
    EXPECT_EQ(store.load().local_directory, dir_text);
    // Save checks the directory is writable by creating a file there and deleting it again.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "elsewhere")) {
        ADD_FAILURE() << "left behind: " << entry.path();  // the write check cleans up
    }

    // The saved directory disappears: loading says so with the directory's message.
    std::filesystem::remove(dir / "elsewhere");
    // load checks the saved directory again and reports the directory's own message.
    EXPECT_EQ(error_of([&] { store.load(); }), "本地输出目录必须是存在的绝对目录");
    dir.write("output-settings.json", "{\"local_enabled\": \"yes\"}");
    // A field of the wrong type gives the general invalid-settings message.
    EXPECT_EQ(error_of([&] { store.load(); }), "日报保存位置设置无效，请重新保存");
}

TEST(OutputSettingsStore, RefusesInvalidSettingsWithTheirMessages) {
    TempDir dir;
    std::filesystem::create_directories(dir / "reports");
    std::filesystem::create_directories(dir / "locked");
    ::chmod((dir / "locked").c_str(), 0500);
    OutputSettingsStore store(dir.path(), dir / "reports");
    // Builds settings with a valid local directory, applies one change, and returns the message
    // that save throws.
    const auto with = [&](auto change) {
        OutputSettings s;
        s.local_directory = dir / "reports";
        change(s);
        return error_of([&] { store.save(s); });
    };
    // At least one destination must stay enabled.
    EXPECT_EQ(with([](OutputSettings& s) { s.local_enabled = false; }), "至少启用一个日报保存位置");
    EXPECT_EQ(with([](OutputSettings& s) { s.local_directory = "relative/dir"; }), "本地输出目录必须是存在的绝对目录");
    EXPECT_EQ(with([&](OutputSettings& s) { s.local_directory = dir / "missing"; }), "本地输出目录必须是存在的绝对目录");
    // A newline in the path gets the general invalid message, not the directory message.
    EXPECT_EQ(with([&](OutputSettings& s) { s.local_directory = (dir / "reports").string() + "\n"; }), "日报保存位置设置无效");
    if (::geteuid() != 0) {  // root writes anywhere
        EXPECT_EQ(with([&](OutputSettings& s) { s.local_directory = dir / "locked"; }), "本地输出目录不可写，请检查权限");
    }
    // Diary paths that climb out, are absolute, use a drive or a UNC prefix, or are just "." are
    // refused.
    for (const std::string diary : {"../x", "C:\\x", "\\\\server\\x", ".", "/abs", "a/../../b"}) {
        EXPECT_EQ(with([&](OutputSettings& s) { s.obsidian_diary_path = diary; }), "Obsidian 日报子目录必须位于仓库内")
            << diary;
    }
    // A blank diary path has its own message.
    EXPECT_EQ(with([](OutputSettings& s) { s.obsidian_diary_path = "  "; }), "Obsidian 日报子目录不能为空");
    EXPECT_EQ(with([&](OutputSettings& s) {
                  s.obsidian_enabled = true;
                  // With Obsidian on, the vault must be an existing absolute directory.
                  s.obsidian_vault = dir / "missing";
              }),
              "Obsidian 仓库必须是存在的绝对目录");
    // A diary link that leads out of the vault is refused.
    std::filesystem::create_directories(dir / "vault");
    // The vault's Daily entry is a link to reports outside the vault; the default diary
    // subdirectory resolves through it and is refused.
    std::filesystem::create_directory_symlink(dir / "reports", dir / "vault" / "Daily");
    EXPECT_EQ(with([&](OutputSettings& s) {
                  s.obsidian_enabled = true;
                  s.obsidian_vault = dir / "vault";
              }),
              "Obsidian 日报子目录必须位于仓库内");
    // None of the refused saves wrote the settings file.
    EXPECT_FALSE(std::filesystem::exists(store.path()));
    ::chmod((dir / "locked").c_str(), 0700);
}

TEST(ExportDestinationRegistry, GrantsAreSingleUseAndExpire) {
    TempDir dir;
    std::filesystem::create_directories(dir / "out");
    double now = 100;
    // TTL 300 s on a clock the test moves by hand.
    ExportDestinationRegistry registry(300, [&] { return now; });

    const ExportGrant grant = registry.register_folder(dir / "out");
    // Ids are 43 characters.
    EXPECT_EQ(grant.destination_id.size(), 43u);
    EXPECT_EQ(grant.display_path, std::filesystem::canonical(dir / "out").string());
    // consume returns the canonical folder path.
    EXPECT_EQ(registry.consume(grant.destination_id), std::filesystem::canonical(dir / "out"));
    const auto code_of = [&](const std::string& id) {
        try {
            registry.consume(id);
        } catch (const ExportDestinationError& e) {
            return e.code();
        }
        return std::string("consumed");
    };
    // A consumed id, like an empty one, is not found afterwards.
    EXPECT_EQ(code_of(grant.destination_id), "destination_not_found");
    EXPECT_EQ(code_of(""), "destination_not_found");

    const ExportGrant late = registry.register_folder(dir / "out");
    now += 299.999;
    // late was registered at 100; this one at 399.999 and is consumed at once.
    const ExportGrant just_in_time = registry.register_folder(dir / "out");
    EXPECT_EQ(code_of(just_in_time.destination_id), "consumed");
    now += 0.001;  // exactly 300 s after `late`
    // At 400 late is exactly 300 s old and already counts as expired.
    EXPECT_EQ(code_of(late.destination_id), "destination_not_found");

    const ExportGrant removed = registry.register_folder(dir / "out");
    std::filesystem::remove(dir / "out");
    // A folder deleted after registering makes consume report destination_invalid.
    EXPECT_EQ(code_of(removed.destination_id), "destination_invalid");
    EXPECT_THROW(registry.register_folder(dir / "missing"), ExportDestinationError);
    // A TTL of 0 is refused at construction.
    EXPECT_EQ(error_of([] { ExportDestinationRegistry bad(0); }), "ttl_seconds must be a positive integer");
}

}  // namespace
}  // namespace tallwick
