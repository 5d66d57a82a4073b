/*
 * Tests for the filesystem helpers: atomic_write's content, mode and cleanup on failure,
 * read_file's missing-file error, symbolic-link checks that do not follow links, and path
 * resolution, containment and home expansion. Each test works in its own TempDir.
 */
#include "base/fs.h"

#include "base/errors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tallwick::fs {
namespace {

using tallwick::testing::TempDir;

// Counting directory entries shows whether a temporary file was left behind.
std::size_t entries(const stdfs::path& dir) {
    return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()));
}

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto target = dir / "state.json";
    atomic_write(target, "first");
    atomic_write(target, "second", Sync::kYes);
    EXPECT_EQ(read_file(target), "second");
    // One entry means the target alone remains.
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicWrite, AppliesTheRequestedModeOrTheUmask) {
    TempDir dir;
    const auto target = dir / "secret.key";
    atomic_write(target, "k", Sync::kNo, 0600);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Without a mode the user's umask decides, as for any file a program creates.
    const mode_t previous = ::umask(027);
    atomic_write(dir / "report.md", "r");
    // An explicit 0600 survives the umask, as the check of target below shows.
    atomic_write(dir / "secret.key", "k2", Sync::kNo, 0600);
    ::umask(previous);
    ASSERT_EQ(::stat((dir / "report.md").c_str(), &st), 0);
    // 0640 is 0666 with umask 027 removing group write and all access for others.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, FailureKeepsTheOldFileAndCleansUp) {
    TempDir dir;
    // A directory in the target's place makes the final rename fail.
    stdfs::create_directories(dir / "blocked" / "child");
    // A directory in the target's place makes the final rename fail. That directory is left as it
    // was.
    EXPECT_THROW(atomic_write(dir / "blocked", "data"), IoError);
    EXPECT_TRUE(stdfs::is_directory(dir / "blocked"));
    // One entry means only the blocking directory remains: the temporary file was removed.
    EXPECT_EQ(entries(dir.path()), 1u);
    // A missing parent directory fails as IoError too.
    EXPECT_THROW(atomic_write(dir / "missing" / "x", "data"), IoError);
}

TEST(ReadFile, DistinguishesMissingFiles) {
    TempDir dir;
    EXPECT_THROW(read_file(dir / "nope"), NotFoundError);
    EXPECT_EQ(read_file(dir.write("a.txt", "日报")), "日报");
}

TEST(Links, SymlinkChecksDoNotFollowLinks) {
    TempDir dir;
    stdfs::create_directories(dir / "real" / "inner");
    stdfs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_TRUE(is_symbolic_link(dir / "link"));
    EXPECT_FALSE(is_symbolic_link(dir / "real"));
    // The link lies between the base and the target, so it is found without being followed.
    EXPECT_TRUE(has_symbolic_link_below(dir.path(), dir / "link" / "inner"));
    EXPECT_FALSE(has_symbolic_link_below(dir.path(), dir / "real" / "inner"));
}

TEST(Paths, ResolveFollowsLinksAndToleratesMissingTails) {
    TempDir dir;
    stdfs::create_directories(dir / "real");
    stdfs::create_directory_symlink(dir / "real", dir / "link");
    const auto base = stdfs::canonical(dir.path());
    // The link is followed and x/.. collapses, even though y does not exist.
    EXPECT_EQ(resolve(dir / "link" / "x" / ".." / "y"), base / "real" / "y");
    EXPECT_TRUE(is_within(dir / "link", dir / "real" / "z"));
    EXPECT_FALSE(is_within(dir / "real", dir.path()));
    // Containment compares whole components, so re does not contain real.
    EXPECT_FALSE(is_within(dir / "re", dir / "real"));
}

TEST(Paths, ExpandUserUsesHome) {
    ::setenv("HOME", "/home/tester", 1);
    EXPECT_EQ(expand_user("~/x/y"), stdfs::path("/home/tester/x/y"));
    EXPECT_EQ(expand_user("~"), stdfs::path("/home/tester"));
    // Only a leading tilde is expanded.
    EXPECT_EQ(expand_user("a/~"), stdfs::path("a/~"));
}

}  // namespace
}  // namespace tallwick::fs
