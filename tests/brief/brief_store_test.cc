/*
 * Tests the file-backed draft store, which keeps one JSON file per draft id in a directory it
 * checks. The store owns draft_id, revision and the timestamps. Each update must name the current
 * revision and bumps it by one, and exactly one of several racing updates wins. Reads refuse
 * malformed ids, damaged, oversized or symlinked files, and a symlinked directory. Listing skips
 * unreadable files and sorts newest first.
 */
#include "base/errors.h"
#include "base/fs.h"
#include "brief/brief_store.h"
#include "support/errors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

namespace tallwick {
namespace {

using testing::error_of;
using testing::TempDir;

// Each call returns one second after the previous one, starting from a fixed instant. The counter
// sits in a shared_ptr so copies of the provider share it, which makes create land on :00 and the
// following update on :01.
NowProvider ticking_clock() {
    auto seconds = std::make_shared<int>(0);
    return [seconds] { return parse_iso_datetime("2025-03-12T08:00:00+00:00")->add_seconds((*seconds)++); };
}

TEST(BriefStore, CreatesReadsAndUpdatesUnderTheRevisionRule) {
    TempDir dir;
    BriefStore store(dir / "drafts", ticking_clock());
    // Supplied draft_id and revision are ignored; the store assigns a fresh id and starts at
    // revision 0.
    const Json created = store.create({{"draft_id", "x"}, {"revision", 7}, {"title", "周报"}, {"risks", Json::array({1})}});
    const Json id = created["draft_id"];
    EXPECT_TRUE(is_draft_id(id));
    EXPECT_EQ(created["revision"], 0);
    EXPECT_EQ(created["created_at"], "2025-03-12T08:00:00+00:00");
    // Two-space indentation, Chinese as itself, no final newline.
    const std::string file = fs::read_file(dir / "drafts" / (id.get<std::string>() + ".json"));
    // The match shows two-space indentation and that Chinese text is written as itself, not
    // escaped.
    EXPECT_NE(file.find("\n  \"title\": \"周报\""), std::string::npos);
    EXPECT_NE(file.back(), '\n');
    EXPECT_EQ(store.read(id), created);

    // The store's own fields cannot be patched; nested lists are replaced whole.
    const Json updated = store.update(id, 0, {{"draft_id", "y"}, {"revision", 9}, {"created_at", "z"}, {"risks", Json::array({2})}});
    EXPECT_EQ(updated["draft_id"], id);
    EXPECT_EQ(updated["revision"], 1);
    EXPECT_EQ(updated["created_at"], created["created_at"]);
    EXPECT_EQ(updated["updated_at"], "2025-03-12T08:00:01+00:00");
    EXPECT_EQ(updated["risks"], Json::array({2}));
    EXPECT_EQ(updated["title"], "周报");

    // The draft is now at revision 1, so a patch claiming revision 0 is refused and nothing is
    // written.
    EXPECT_THROW(store.update(id, 0, {{"title", "旧稿"}}), BriefConflictError);
    EXPECT_EQ(store.read(id)["title"], "周报");
    // A boolean is refused as a revision even though JSON could convert it to a number.
    EXPECT_EQ(error_of([&] { store.update(id, true, Json::object()); }), "revision 无效");
    EXPECT_EQ(error_of([&] { store.update(id, 1, Json::array()); }), "草稿修改无效");
    EXPECT_EQ(error_of([&] { store.create(Json::array()); }), "草稿内容无效");
}

TEST(BriefStore, OnlyOneOfTwoConcurrentUpdatesAtTheSameRevisionWins) {
    TempDir dir;
    BriefStore store(dir.path());
    const Json id = store.create({{"title", "t"}})["draft_id"];
    // Four threads race to update at revision 0; exactly three must be refused and the revision
    // must end at 1.
    std::atomic<int> conflicts = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            try {
                store.update(id, 0, {{"title", std::to_string(i)}});
            } catch (const BriefConflictError&) {
                ++conflicts;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(conflicts, 3);
    EXPECT_EQ(store.read(id)["revision"], 1);
}

TEST(BriefStore, RefusesMalformedIdsLinksDamageAndOversizedContent) {
    TempDir dir;
    BriefStore store(dir.path());
    // Refused ids cover uppercase hex, 31 and 33 characters, a path traversal and a non-string.
    // Thirty-two lowercase letters such as the b's below pass the format check.
    for (const Json& id : {Json("ABCDEF0123456789abcdef0123456789"), Json(std::string(31, 'a')), Json(std::string(33, 'a')),
                           Json("../" + std::string(29, 'a')), Json(5)}) {
        EXPECT_EQ(error_of([&] { store.read(id); }), "草稿 ID 无效") << id;
    }
    const std::string missing(32, 'b');
    EXPECT_THROW(store.read(missing), NotFoundError);

    const Json id = store.create({{"title", "t"}})["draft_id"];
    const auto path = dir / (id.get<std::string>() + ".json");
    const Json other = store.create({{"title", "o"}})["draft_id"];
    // The copied file is well-formed but names another draft inside, so it counts as damaged.
    std::filesystem::copy_file(dir / (other.get<std::string>() + ".json"), path, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(error_of([&] { store.read(id); }), "草稿文件已损坏");  // another draft's file under this name
    dir.write(path.filename(), "{not json");
    EXPECT_EQ(error_of([&] { store.read(id); }), "草稿文件已损坏");
    dir.write(path.filename(), std::string(kMaxDraftBytes + 1, ' '));
    EXPECT_EQ(error_of([&] { store.read(id); }), "草稿文件过大");
    std::filesystem::remove(path);
    std::filesystem::create_symlink(dir / (other.get<std::string>() + ".json"), path);
    EXPECT_EQ(error_of([&] { store.read(id); }), "草稿文件不能是符号链接");

    // Content that would pass the size limit is refused and the draft keeps its revision.
    EXPECT_EQ(error_of([&] { store.update(other, 0, {{"summary", std::string(kMaxDraftBytes, 's')}}); }), "草稿内容过大");
    EXPECT_EQ(store.read(other)["revision"], 0);

    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
    EXPECT_EQ(error_of([&] { BriefStore linked(dir / "linked"); }), "草稿目录不能是符号链接");
}

TEST(BriefStore, ListsReadableDraftsNewestFirst) {
    TempDir dir;
    BriefStore store(dir.path(), ticking_clock());
    const Json first = store.create({{"title", "1"}})["draft_id"];
    const Json second = store.create({{"title", "2"}})["draft_id"];
    // This update takes the third tick, so the first draft becomes the newest.
    store.update(first, 0, {{"title", "1b"}});
    // This name is a valid draft id but the content is damaged, so listing skips it instead of
    // failing; notes.json is skipped as not a draft name.
    dir.write(std::string(32, 'c') + ".json", "damaged");
    dir.write("notes.json", "{}");
    const Json listed = store.list_recent(20);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["draft_id"], first);
    EXPECT_EQ(listed[1]["draft_id"], second);
    EXPECT_EQ(store.list_recent(1).size(), 1u);
    // Zero, 101, a boolean and a string are refused as limits, while 1 and 20 were accepted above.
    for (const Json& limit : {Json(0), Json(101), Json(true), Json("5")}) {
        EXPECT_EQ(error_of([&] { store.list_recent(limit); }), "limit 无效") << limit;
    }
}

}  // namespace
}  // namespace tallwick
