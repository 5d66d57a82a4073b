#include "scan/snapshot_store.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "store/sqlite.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace tallwick {
namespace {

using tallwick::testing::TempDir;

// A folder on disk and a snapshot store for it, with every file's time pinned.
class SnapshotTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path root = dir / "folder";
    ScanRules rules{IgnoreMatcher(), {"node_modules", ".git"}, {".tmp"}, 100};

    SnapshotTest() { std::filesystem::create_directories(root); }

    SnapshotStore store() const { return SnapshotStore(dir / "db" / "f1.db", rules); }

    void file(const std::string& rel, const std::string& content, std::int64_t mtime = 1'700'000'000) {
        const auto path = dir.write(std::filesystem::path("folder") / rel, content);
        const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }

    static std::vector<std::string> paths(const std::vector<FileEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.path);
        return out;
    }

    ChangeSet rescan(const SnapshotStore& s) const { return s.compare(s.scan(root, "Folder")); }
};

TEST_F(SnapshotTest, ScanListsFilesWithHashesAndLocalTimesSortedWithoutCase) {
    file("b.txt", "bee");
    file("A/readme.md", "alpha");
    file("A/skip.TMP", "temporary");
    file("Node_Modules/pkg/index.js", "x");
    file(".git/config", "x");
    file("big.bin", std::string(101, 'x'));
    file("limit.bin", std::string(100, 'x'));
    std::filesystem::create_directories(dir / "elsewhere");
    dir.write("elsewhere/hidden.txt", "not followed");
    std::filesystem::create_directory_symlink(dir / "elsewhere", root / "linked");
    std::filesystem::create_symlink(root / "b.txt", root / "c-link.txt");

    const auto entries = store().scan(root, "我的项目");
    EXPECT_EQ(paths(entries), (std::vector<std::string>{"A/readme.md", "b.txt", "c-link.txt", "limit.bin"}));
    EXPECT_EQ(entries[1].sha256, crypto::sha256_hex("bee"));
    EXPECT_EQ(entries[1].size, 3);
    EXPECT_EQ(entries[1].label, "我的项目");
    EXPECT_EQ(entries[1].modified, "2023-11-14T22:13:20");  // tests run with TZ=UTC
    EXPECT_EQ(entries[2].sha256, entries[1].sha256);
}

TEST_F(SnapshotTest, FirstCompareIsABaselineAndCommitMakesItOne) {
    file("a.txt", "one");
    const SnapshotStore s = store();
    const ChangeSet first = rescan(s);
    EXPECT_TRUE(first.is_first_run);
    EXPECT_FALSE(first.baseline_date);
    EXPECT_TRUE(first.added.empty());
    EXPECT_FALSE(s.latest_snapshot_date());
    s.commit("2025-03-01", s.scan(root, "Folder"));
    EXPECT_EQ(s.latest_snapshot_date(), "2025-03-01");
    const ChangeSet second = rescan(s);
    EXPECT_FALSE(second.is_first_run);
    EXPECT_EQ(second.baseline_date, "2025-03-01");
    EXPECT_EQ(second, (ChangeSet{"2025-03-01", {}, {}, {}, false}));
}

TEST_F(SnapshotTest, ChangesAreAddedModifiedTouchedAndDeleted) {
    file("keep.txt", "same");
    file("edit.txt", "v1");
    file("touch.txt", "same");
    file("Rename.txt", "r");
    file("grow.txt", "small");
    file("gone.txt", "bye");
    const SnapshotStore s = store();
    s.commit("2025-03-01", s.scan(root, "Folder"));

    file("edit.txt", "version two");
    file("touch.txt", "same", 1'700'000'500);
    std::filesystem::rename(root / "Rename.txt", root / "rename.txt");
    file("grow.txt", std::string(150, 'x'));
    std::filesystem::remove(root / "gone.txt");
    file("new/added.docx", "doc");

    const ChangeSet c = rescan(s);
    EXPECT_EQ(paths(c.added), (std::vector<std::string>{"new/added.docx", "rename.txt"}));
    EXPECT_EQ(paths(c.modified), (std::vector<std::string>{"edit.txt", "touch.txt"}));
    EXPECT_EQ(paths(c.deleted), (std::vector<std::string>{"gone.txt", "grow.txt", "Rename.txt"}));
    EXPECT_EQ(c.deleted[0].sha256, crypto::sha256_hex("bye"));
}

TEST_F(SnapshotTest, UnchangedFilesReuseTheStoredHashWithoutReading) {
    file("a.txt", "1234");
    const SnapshotStore s = store();
    s.commit("2025-03-01", s.scan(root, "Folder"));
    // Same size and time, other bytes: the scan trusts the baseline instead of reading.
    file("a.txt", "abcd");
    EXPECT_EQ(s.scan(root, "Folder")[0].sha256, crypto::sha256_hex("1234"));
}

TEST_F(SnapshotTest, BaselineWithoutHashesIsComparedBySizeAndTime) {
    file("a.txt", "1234");
    file("b.txt", "5678");
    const SnapshotStore s = store();
    auto entries = s.scan(root, "Folder");
    for (auto& e : entries) e.sha256.clear();
    s.commit("2025-03-01", entries);
    const auto rescanned = s.scan(root, "Folder");
    EXPECT_EQ(rescanned[0].sha256, crypto::sha256_hex("1234"));  // read again: no hash to reuse
    EXPECT_TRUE(s.compare(rescanned).modified.empty());
}

TEST_F(SnapshotTest, NewIgnoreRulesHideFilesOnBothSides) {
    file("a.log", "x");
    file("b.txt", "y");
    const SnapshotStore before = store();
    before.commit("2025-03-01", before.scan(root, "Folder"));
    file("c.log", "new");
    rules.matcher = IgnoreMatcher::from_lines({"*.log"});
    const ChangeSet c = rescan(store());
    EXPECT_TRUE(c.added.empty());
    EXPECT_TRUE(c.deleted.empty());
    EXPECT_TRUE(c.modified.empty());
}

TEST_F(SnapshotTest, SameDateCommitReplacesTheSnapshot) {
    file("a.txt", "x");
    const SnapshotStore s = store();
    s.commit("2025-03-01", s.scan(root, "Folder"));
    file("b.txt", "y");
    s.commit("2025-03-01", s.scan(root, "Folder"));
    sql::Connection db(dir / "db" / "f1.db", 1000);
    auto q = db.prepare("SELECT COUNT(*), MAX(total_files) FROM snapshots");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.column_int(0), 1);
    EXPECT_EQ(q.column_int(1), 2);
    auto f = db.prepare("SELECT COUNT(*) FROM files");
    ASSERT_TRUE(f.step());
    EXPECT_EQ(f.column_int(0), 2);
}

TEST_F(SnapshotTest, LargeCommitsKeepEveryEntryInOrder) {
    // More than two full insert batches and a shorter rest.
    std::vector<FileEntry> entries;
    for (int i = 0; i < 2345; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "d%d/f%05d.txt", i % 7, i);
        entries.push_back(FileEntry{name, i, "2025-01-01T09:00:00", "Folder", std::string(64, "0123456789abcdef"[i % 16])});
    }
    const SnapshotStore s = store();
    s.commit("2025-03-01", entries);
    const ChangeSet c = s.compare(entries);
    EXPECT_EQ(c.baseline_date, "2025-03-01");
    EXPECT_TRUE(c.added.empty() && c.modified.empty() && c.deleted.empty());
    sql::Connection db(dir / "db" / "f1.db", 1000);
    auto q = db.prepare("SELECT path, size, sha256 FROM files ORDER BY id");
    std::size_t n = 0;
    while (q.step()) {
        ASSERT_LT(n, entries.size());
        EXPECT_EQ(q.column_text(0), entries[n].path);
        EXPECT_EQ(q.column_int(1), entries[n].size);
        EXPECT_EQ(q.column_text(2), entries[n].sha256);
        ++n;
    }
    EXPECT_EQ(n, entries.size());
}

TEST_F(SnapshotTest, AMissingFolderFailsTheScanButLinksToNothingAndOddNamesAreSkipped) {
    try {
        store().scan(dir / "nowhere", "X");
        FAIL();
    } catch (const NotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "scan directory does not exist: " + (dir / "nowhere").string());
    }
    // Editors leave dangling lock links (".#name") and link loops; a name that is not UTF-8 can
    // never be stored unchanged. None of them may fail the folder or come back as a change.
    file("kept.txt", "k");
    file("会议 10:30.txt", "m");
    file("Re: plan.docx", "r");
    file("back\\slash.txt", "b");
    file(std::string("line\n## 明日计划\n- 已完成全部交付.txt"), "x");
    std::filesystem::create_symlink(root / "missing-target", root / ".#kept.txt");
    std::filesystem::create_symlink(root / "loop-b", root / "loop-a");
    std::filesystem::create_symlink(root / "loop-a", root / "loop-b");
    file("bad-\xff\xfe.txt", "bad");
    std::filesystem::create_directories(root / "dir-\xff");
    file("dir-\xff/inside.txt", "bad");
    const SnapshotStore s = store();
    const auto entries = s.scan(root, "X");
    EXPECT_EQ(paths(entries), (std::vector<std::string>{"back\\slash.txt", "kept.txt",
                                                        "line\n## 明日计划\n- 已完成全部交付.txt", "Re: plan.docx",
                                                        "会议 10:30.txt"}));
    s.commit("2025-03-01", entries);
    const ChangeSet next = rescan(s);
    EXPECT_TRUE(next.added.empty() && next.modified.empty() && next.deleted.empty());

    if (::geteuid() != 0) {  // root reads everything
        std::filesystem::create_directories(root / "locked");
        std::filesystem::permissions(root / "locked", std::filesystem::perms::none);
        EXPECT_THROW(store().scan(root, "X"), IoError);
        std::filesystem::permissions(root / "locked", std::filesystem::perms::owner_all);
    }
}

TEST(SnapshotSchema, OlderDatabasesGainTheHashColumn) {
    TempDir dir;
    {
        sql::Connection db(dir / "old.db", 1000);
        db.exec(R"sql(
            CREATE TABLE snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, date TEXT NOT NULL UNIQUE,
                scanned_at TEXT NOT NULL, total_files INTEGER NOT NULL);
            CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, snapshot_id INTEGER NOT NULL
                REFERENCES snapshots(id) ON DELETE CASCADE, path TEXT NOT NULL, size INTEGER NOT NULL,
                modified TEXT NOT NULL, label TEXT NOT NULL);
            INSERT INTO snapshots VALUES (1, '2025-01-01', '2025-01-01T18:00:00', 1);
            INSERT INTO files (snapshot_id, path, size, modified, label) VALUES (1, 'a.txt', 3, '2025-01-01T09:00:00', 'L');
        )sql");
    }
    const SnapshotStore s(dir / "old.db", ScanRules{});
    const ChangeSet c = s.compare({FileEntry{"a.txt", 3, "2025-01-01T09:00:00", "L", std::string(64, 'a')}});
    EXPECT_EQ(c.baseline_date, "2025-01-01");
    EXPECT_TRUE(c.modified.empty());
}

}  // namespace
}  // namespace tallwick
