/*
 * Tests FolderRegistry, which keeps registered folders as a JSON array of id, name and path
 * entries in one file. Adding a folder canonicalises its path, so "..", a symlink or a trailing
 * slash returns the entry already stored. A corrupt or non-array file lists as empty and is
 * replaced by the next add. Removal drops every entry with the id, and lookups accept only
 * well-formed ids.
 */
#include "scan/folder_registry.h"

#include "base/fs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

using tallwick::testing::TempDir;

TEST(FolderRegistry, AddingTheSameFolderTwiceKeepsTheFirstEntry) {
    TempDir dir;
    std::filesystem::create_directories(dir / "work" / "sub");
    std::filesystem::create_directory_symlink(dir / "work", dir / "alias");
    FolderRegistry registry(dir / ".daily-report" / "folders.json");
    const Json first = registry.add("项目", dir / "work");
    // New ids are eight characters long.
    EXPECT_EQ(first["id"].get<std::string>().size(), 8u);
    EXPECT_EQ(first["path"], std::filesystem::canonical(dir / "work").string());
    EXPECT_EQ(registry.add("other name", dir / "work" / "sub" / ".."), first);
    EXPECT_EQ(registry.add("via link", dir / "alias/"), first);
    EXPECT_EQ(registry.list().size(), 1u);
    EXPECT_EQ(*registry.get(first["id"].get<std::string>()), first);
    EXPECT_FALSE(registry.get("ffffffff"));

    const std::string stored = fs::read_file(dir / ".daily-report" / "folders.json");
    EXPECT_NE(stored.find("\"name\": \"项目\""), std::string::npos);
    // The file is written pretty-printed with two-space indentation, starting with the array.
    EXPECT_EQ(stored.rfind("[\n  {\n    \"id\": ", 0), 0u);
}

TEST(FolderRegistry, CorruptFileListsEmptyAndIsReplacedOnTheNextAdd) {
    TempDir dir;
    const auto path = dir.write("folders.json", "{not json");
    FolderRegistry registry(path);
    EXPECT_TRUE(registry.list().empty());
    // Valid JSON that is not an array also lists as empty.
    dir.write("folders.json", "{\"id\": 1}");
    EXPECT_TRUE(registry.list().empty());
    registry.add("A", dir.path());
    EXPECT_EQ(registry.list().size(), 1u);
}

TEST(FolderRegistry, RemoveDropsEveryMatchAndLeavesTheFileAloneOtherwise) {
    TempDir dir;
    const auto path = dir.write("folders.json",
                                R"([{"id": "aa", "name": "A", "path": "/a"}, {"id": "aa", "name": "B", "path": "/b"},
                                    {"id": "bb", "name": "C", "path": "/c"}, 7])");
    FolderRegistry registry(path);
    const std::string before = fs::read_file(path);
    // When no id matches, remove returns false and leaves the file byte for byte unchanged.
    EXPECT_FALSE(registry.remove("zz"));
    EXPECT_EQ(fs::read_file(path), before);
    EXPECT_TRUE(registry.remove("aa"));
    const Json left = registry.list();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]["id"], "bb");
    // Entries that are not objects, such as 7, stay in place.
    EXPECT_EQ(left[1], 7);
}

TEST(FolderRegistry, OnlyWellFormedIdsNameFolders) {
    // Ids become snapshot file names: "../agent" would escape the snapshot directory.
    TempDir dir;
    const auto path = dir.write("folders.json", R"([{"id": "../agent", "name": "Escape", "path": "/a"},
        {"id": "0A1B2C3D", "name": "Upper", "path": "/b"}, {"id": "0a1b2c3", "name": "Short", "path": "/c"},
        {"id": "0a1b2c3d", "name": "Good", "path": "/d"}])");
    FolderRegistry registry(path);
    const auto folders = registry.named_folders();
    // Only the eight-character lowercase hex id survives: path-like, uppercase and seven-character
    // ids are rejected by named_folders and get alike.
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].name, "Good");
    EXPECT_FALSE(registry.get("../agent"));
    EXPECT_TRUE(registry.get("0a1b2c3d"));
}

}  // namespace
}  // namespace tallwick
