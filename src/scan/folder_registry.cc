/*
 * Keeps the registered folders as a JSON array in one file, which is read whole and rewritten
 * whole on each change. Every locking method holds the recursive mutex while it works, and each
 * one goes through load, which treats a missing or damaged file as an empty array. add and remove
 * finish with save, which rewrites the file. New ids are four random bytes in hex. named_folders
 * builds on list and drops elements that lack a usable id or name.
 */
#include "scan/folder_registry.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/fs.h"

#include <algorithm>

namespace tallwick {

// Exact form check: "00ab12ff" passes, "00AB12FF" fails on case, and a nine-character id fails on
// length.
bool is_folder_id(std::string_view id) {
    return id.size() == 8 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

FolderRegistry::FolderRegistry(std::filesystem::path path) : path_(std::move(path)) {
    // A bare file name has no parent path, so it refers to the working directory and nothing is
    // created.
    if (path_.has_parent_path()) fs::ensure_directory(path_.parent_path());
}

Json FolderRegistry::load() const {
    try {
        Json folders = parse_json(fs::read_file(path_));
        if (folders.is_array()) return folders;
    } catch (const Error&) {
        // A missing or damaged registry reads as no folders; the next save replaces it.
    }
    return Json::array();
}

void FolderRegistry::save(const Json& folders) const {
    // The whole array is rewritten with two-space indentation, whatever changed.
    fs::atomic_write(path_, dump(folders, JsonFormat::pretty(2)));
}

Json FolderRegistry::list() const {
    std::lock_guard lock(mutex_);
    return load();
}

Json FolderRegistry::add(const std::string& name, const std::filesystem::path& path) {
    // The lock is held across load, the duplicate check and save, so two adds in this process for
    // one path cannot both append.
    std::lock_guard lock(mutex_);
    // Paths on this platform are case-sensitive and use one separator, so the resolved text is the
    // identity of a folder.
    const std::string resolved = fs::resolve(fs::expand_user(path)).string();
    Json folders = load();
    for (const Json& folder : folders) {
        const Json& existing = member(folder, "path");
        if (existing.is_string() && existing.get<std::string>() == resolved) return folder;
    }
    Json folder = Json::object();
    // Four random bytes hex-encoded give the eight digits that is_folder_id expects.
    folder["id"] = crypto::hex_encode(crypto::random_bytes(4));
    folder["name"] = name;
    folder["path"] = resolved;
    folders.push_back(folder);
    save(folders);
    return folder;
}

std::optional<Json> FolderRegistry::get(const std::string& folder_id) const {
    // A malformed id returns at once, without taking the lock or reading the file.
    if (!is_folder_id(folder_id)) return std::nullopt;
    std::lock_guard lock(mutex_);
    for (const Json& folder : load()) {
        const Json& id = member(folder, "id");
        if (id.is_string() && id.get<std::string>() == folder_id) return folder;
    }
    return std::nullopt;
}

std::vector<FolderRegistry::Folder> FolderRegistry::named_folders() const {
    std::vector<Folder> folders;
    // list takes the lock itself, so this loop works on a copy of the array.
    for (const Json& f : list()) {
        const Json& id = member(f, "id");
        const Json& name = member(f, "name");
        if (!id.is_string() || !is_folder_id(id.get<std::string>()) || !name.is_string()) continue;
        const Json& path = member(f, "path");
        folders.push_back({id.get<std::string>(), name.get<std::string>(),
                           path.is_string() ? path.get<std::string>() : std::string()});
    }
    // stable_sort keeps the file order among elements with equal ids.
    std::stable_sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) { return a.id < b.id; });
    return folders;
}

bool FolderRegistry::remove(const std::string& folder_id) {
    std::lock_guard lock(mutex_);
    const Json folders = load();
    Json kept = Json::array();
    for (const Json& folder : folders) {
        const Json& id = member(folder, "id");
        if (id.is_string() && id.get<std::string>() == folder_id) continue;
        kept.push_back(folder);
    }
    // When nothing was dropped, save is skipped and the file keeps its bytes.
    if (kept.size() == folders.size()) return false;
    save(kept);
    return true;
}

}  // namespace tallwick
