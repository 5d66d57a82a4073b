#pragma once

// The registered folders, kept in `folders.json`: an array of {"id", "name", "path"} objects in
// the order they were added. Each folder is also a project and has its own snapshot database.

#include "base/json.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tallwick {

// The form of a folder id: 8 lower-case hexadecimal digits. Ids name snapshot databases, so no
// other text is ever used as one.
bool is_folder_id(std::string_view id);

class FolderRegistry {
public:
    // Creates the file's directory when missing; the file itself is written by the first save.
    explicit FolderRegistry(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    // The stored array as it is; a missing, unreadable or malformed file lists as empty. Elements
    // are not checked: readers skip those that are not objects with text "id" and "name".
    Json list() const;

    // Registers the folder at `path` (home mark expanded, made absolute, links resolved) under
    // `name`, or returns the folder already registered at that path unchanged.
    Json add(const std::string& name, const std::filesystem::path& path);

    std::optional<Json> get(const std::string& folder_id) const;

    struct Folder {
        std::string id;
        std::string name;
        std::string path;  // empty when the element holds no text path
    };
    // The elements that are objects with a well-formed id and a text name, sorted by id.
    std::vector<Folder> named_folders() const;

    // Removes every folder with that id; false (and the file untouched) when there was none.
    bool remove(const std::string& folder_id);

private:
    Json load() const;
    void save(const Json& folders) const;

    std::filesystem::path path_;
    mutable std::recursive_mutex mutex_;
};

}  // namespace tallwick
