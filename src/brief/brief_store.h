#pragma once

// Brief drafts, one JSON file per draft ("<draft id>.json") in one directory. Edits apply under an
// optimistic revision rule, so an editor working on an old copy never overwrites newer content,
// and every write replaces the file atomically, so a reader never sees half of one.

#include "base/errors.h"
#include "base/json.h"
#include "base/time.h"

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>

namespace tallwick {

inline constexpr std::size_t kMaxDraftBytes = 2000000;

// The draft changed since the revision the caller quotes.
class BriefConflictError : public Error {
public:
    BriefConflictError() : Error("草稿已在其他位置更新") {}
};

// The whole text matches [0-9a-f]{32}.
bool is_draft_id(const Json& value);

// A draft as its file holds it: two-space indentation, non-ASCII as itself, no final newline.
std::string encode_draft(const Json& draft);

class BriefStore {
public:
    // Throws ValueError "草稿目录不能是符号链接" for a directory that is a symbolic link; creates
    // the directory otherwise.
    explicit BriefStore(std::filesystem::path directory, NowProvider now = {});

    const std::filesystem::path& directory() const { return directory_; }

    // Stores a copy under a new id at revision 0, with both time stamps now.
    Json create(const Json& draft);
    // Throws NotFoundError when there is no such draft, ValueError for a malformed id, a link, a
    // file that is too large or damaged.
    Json read(const Json& draft_id);
    // Replaces the top-level members the patch carries. Throws BriefConflictError when the stored
    // revision is not `expected_revision`.
    Json update(const Json& draft_id, const Json& expected_revision, const Json& patch);
    // Up to `limit` (1 to 100) readable drafts, the most recently updated first.
    Json list_recent(const Json& limit = 20);

private:
    std::filesystem::path path_of(const Json& draft_id) const;
    Json read_locked(const Json& draft_id);
    void write(const std::string& draft_id, const Json& draft);
    std::string now_text() const;

    std::filesystem::path directory_;
    NowProvider now_;
    std::recursive_mutex mutex_;
};

}  // namespace tallwick
