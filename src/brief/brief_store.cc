/*
 * Keeps each brief draft as a pretty-printed JSON file named by its 32-hex-digit id inside one
 * directory, and creates, reads, updates and lists them. Every path is formed by path_of, which
 * accepts only well-formed ids and refuses symbolic links. Every write goes through write, which
 * caps the encoded size and replaces the file atomically with a sync. The recursive mutex
 * serialises create, read and update, so update's revision check and the write after it cannot
 * interleave with another writer on the same store object. Reads open without following links and
 * re-check that the stored draft_id is the one asked for.
 */
#include "brief/brief_store.h"

#include "base/crypto.h"
#include "base/fs.h"
#include "base/regex.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tallwick {
namespace {

// Built once on first use. It accepts the 32 lowercase hex digits that create makes from 16 random
// bytes.
const Regex& draft_id_pattern() {
    static const Regex pattern("[0-9a-f]{32}");
    return pattern;
}

// Closes the descriptor it owns when it leaves scope, so every throw in read_draft_file releases
// it. A negative value from a failed open is never closed, and copying is deleted so one
// descriptor is never closed twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The file's bytes, opened without following a link and measured on the open descriptor, so the
// size that is checked is the size of the file that is read.
std::string read_draft_file(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO or similar special file, which the S_ISREG
    // check then rejects. O_NOFOLLOW makes a link fail with ELOOP, which is reported apart from
    // other failures.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) throw NotFoundError("草稿不存在");
        if (errno == ELOOP) throw ValueError("草稿文件不能是符号链接");
        throw ValueError("草稿文件已损坏");
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) throw ValueError("草稿文件已损坏");
    // Checked before reading so an oversize file is refused without loading it; the loop repeats
    // the check in case the file grows.
    if (static_cast<std::uint64_t>(info.st_size) > kMaxDraftBytes) throw ValueError("草稿文件过大");
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // An interrupted read is retried. Any other error counts as damage, and 0 marks the end of
        // the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ValueError("草稿文件已损坏");
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // A file that grew after the check is read no further than the limit.
        if (bytes.size() > kMaxDraftBytes) throw ValueError("草稿文件过大");
    }
    return bytes;
}

}  // namespace

bool is_draft_id(const Json& value) {
    return value.is_string() && draft_id_pattern().matches(value.get<std::string>());
}

std::string encode_draft(const Json& draft) { return dump(draft, JsonFormat::pretty(2)); }

BriefStore::BriefStore(std::filesystem::path directory, NowProvider now)
    : directory_(std::move(directory)), now_(std::move(now)) {
    // Only the directory is checked here; path_of checks each draft file.
    if (fs::is_symbolic_link(directory_)) throw ValueError("草稿目录不能是符号链接");
    fs::ensure_directory(directory_);
}

std::string BriefStore::now_text() const { return checked_now(now_).to_utc().isoformat(); }

std::filesystem::path BriefStore::path_of(const Json& draft_id) const {
    // The id is checked before any path is formed, so no path outside the directory can arise.
    if (!is_draft_id(draft_id)) throw ValueError("草稿 ID 无效");
    const std::filesystem::path path = directory_ / (draft_id.get<std::string>() + ".json");
    // read_draft_file also opens with O_NOFOLLOW, so a link that appears after this check is still
    // refused.
    if (fs::is_symbolic_link(path)) throw ValueError("草稿文件不能是符号链接");
    return path;
}

void BriefStore::write(const std::string& draft_id, const Json& draft) {
    const std::string bytes = encode_draft(draft);
    // The cap is the one read_draft_file enforces, so a file this store writes can be read back.
    if (bytes.size() > kMaxDraftBytes) throw ValueError("草稿内容过大");
    fs::atomic_write(path_of(Json(draft_id)), bytes, fs::Sync::kYes);
}

Json BriefStore::create(const Json& draft) {
    if (!draft.is_object()) throw ValueError("草稿内容无效");
    std::lock_guard lock(mutex_);
    Json stored = draft;
    // 16 random bytes give 32 hex digits, the form is_draft_id accepts. The members set below
    // override any the caller's draft carries.
    const std::string id = crypto::hex_encode(crypto::random_bytes(16));
    const std::string stamp = now_text();
    stored["draft_id"] = id;
    stored["revision"] = 0;
    stored["created_at"] = stamp;
    stored["updated_at"] = stamp;
    write(id, stored);
    return stored;
}

Json BriefStore::read_locked(const Json& draft_id) {
    const std::string bytes = read_draft_file(path_of(draft_id));
    Json draft;
    try {
        draft = parse_json(bytes);
    } catch (const ValueError&) {
        throw ValueError("草稿文件已损坏");
    }
    // A file copied under another draft's name is not that draft.
    if (!draft.is_object() || member(draft, "draft_id") != draft_id) throw ValueError("草稿文件已损坏");
    return draft;
}

Json BriefStore::read(const Json& draft_id) {
    std::lock_guard lock(mutex_);
    return read_locked(draft_id);
}

Json BriefStore::update(const Json& draft_id, const Json& expected_revision, const Json& patch) {
    if (!expected_revision.is_number_integer()) throw ValueError("revision 无效");
    if (!patch.is_object()) throw ValueError("草稿修改无效");
    std::lock_guard lock(mutex_);
    const Json current = read_locked(draft_id);
    // Optimistic rule: a caller quoting revision 3 succeeds only while the file holds 3, and the
    // draft is then written as 4. A second caller still quoting 3 gets BriefConflictError.
    if (member(current, "revision") != expected_revision) throw BriefConflictError();
    Json next = current;
    for (auto it = patch.begin(); it != patch.end(); ++it) next[it.key()] = it.value();
    // These are set after the patch is merged, so a patch cannot change the id, creation stamp,
    // revision or update stamp. A draft without created_at gets an empty one.
    next["draft_id"] = draft_id;
    next["created_at"] = current.contains("created_at") ? current["created_at"] : Json("");
    next["revision"] = expected_revision.get<std::int64_t>() + 1;
    next["updated_at"] = now_text();
    write(draft_id.get<std::string>(), next);
    return next;
}

Json BriefStore::list_recent(const Json& limit) {
    if (!limit.is_number_integer() || limit.get<std::int64_t>() < 1 || limit.get<std::int64_t>() > 100) {
        throw ValueError("limit 无效");
    }
    std::vector<std::string> ids;
    std::error_code error;
    // Reports errors through `error` instead of throwing; its state after the loop decides whether
    // IoError is thrown.
    for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
        const std::filesystem::path name = entry.path().filename();
        // Only non-link entries named <id>.json are listed; every other file is ignored.
        if (name.extension() != ".json" || entry.is_symlink(error)) continue;
        if (is_draft_id(Json(name.stem().string()))) ids.push_back(name.stem().string());
    }
    if (error) throw IoError("草稿目录无法读取");
    std::vector<Json> drafts;
    for (const std::string& id : ids) {
        try {
            // read takes the lock for each draft, so the directory scan runs unlocked. A draft
            // removed in between only drops out here.
            drafts.push_back(read(Json(id)));
        } catch (const Error&) {
            // A damaged or vanished draft is left out of the list, not fatal to it.
        }
    }
    // A draft whose updated_at is not a string maps to nullopt, which compares below every string,
    // so such drafts sort last.
    const auto stamp = [](const Json& draft) {
        const Json& value = member(draft, "updated_at");
        return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
    };
    // Newest first by text comparison of the stamps; stable_sort keeps directory order among equal
    // stamps.
    std::stable_sort(drafts.begin(), drafts.end(), [&](const Json& a, const Json& b) { return stamp(a) > stamp(b); });
    Json out = Json::array();
    // Every readable draft is read and sorted before the limit applies, so the limit only trims
    // the output.
    for (std::size_t i = 0; i < drafts.size() && i < static_cast<std::size_t>(limit.get<std::int64_t>()); ++i) {
        out.push_back(std::move(drafts[i]));
    }
    return out;
}

}  // namespace tallwick
