/*
 * Recognizes a folder with the portable layout and copies into the data root the files it does not
 * yet have. inspect treats any known name as a candidate. Only a database with a runs table, a
 * well-formed folders.json or a date-named report counts as evidence. A candidate without
 * evidence, or with a malformed item, throws. has_missing and copy_missing both list files through
 * all_files, so the check and the copy agree. Existing destinations are never overwritten.
 */
#include "desktop/portable_source.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "desktop/managed_files.h"
#include "desktop/upgrade_error.h"
#include "store/database_files.h"

#include <unistd.h>

#include <utility>
#include <vector>

namespace tallwick {
namespace {

using namespace upgrade;

// Source path below the portable root, destination below the data root.
const std::vector<std::pair<std::string, std::string>>& root_files() {
    // Only the config file changes place, moving from the root into config/; the others keep their
    // names.
    static const std::vector<std::pair<std::string, std::string>> files = {
        {"config.yaml", "config/config.yaml"},
        {".dailyreportignore", ".dailyreportignore"},
        {"automation_settings.json", "automation_settings.json"},
        {"automation_last_result.json", "automation_last_result.json"},
        {"output-settings.json", "output-settings.json"}};
    return files;
}

const std::vector<std::string>& data_files() {
    static const std::vector<std::string> files = {".daily-report/agent.db", ".daily-report/folders.json",
                                                   ".daily-report/provider-settings.json"};
    return files;
}

bool is_report_name(const std::string& name) {
    // Only the shape is checked: four digits, two digits, two digits, ".md". Whether the digits
    // form a real date is not tested.
    static const Regex pattern(R"(^\d{4}-\d{2}-\d{2}\.md$)");
    return pattern.full_match(name).has_value();
}

bool has_md_extension(const std::string& name) {
    // The suffix test ignores case, so "NOTES.MD" counts as markdown in inspect.
    return name.size() >= 3 && text::to_lower(name.substr(name.size() - 3)) == ".md";
}

bool valid_folders_file(const std::filesystem::path& path) {
    Json folders;
    try {
        folders = parse_json(fs::read_file(path));
    } catch (const Error&) {
        return false;
    }
    if (!is_array(folders)) return false;
    for (const Json& folder : folders) {
        // Each entry needs exactly id, name and path, all strings. An extra member rejects the
        // file.
        if (!is_object(folder) || folder.size() != 3) return false;
        for (const char* key : {"id", "name", "path"}) {
            if (!is_string(member(folder, key))) return false;
        }
    }
    return true;
}

// The files below `dir` (relative to the portable root), each checked; `reports` keeps only files
// named by their date. Files of other names there were never reports: they are left where they
// are, and neither count as missing nor get copied.
std::vector<std::string> tree_files(const std::filesystem::path& root, const std::string& dir) {
    std::vector<std::string> files;
    const auto base = root / dir;
    if (!exists_at(base)) return files;
    if (!is_plain_directory(base)) throw UpgradeError("upgrade_source_invalid");
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(base, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // symlink_status makes a link in the tree fail as neither directory nor regular file.
        const auto status = it->symlink_status(ec);
        if (std::filesystem::is_directory(status)) continue;
        if (!std::filesystem::is_regular_file(status)) throw UpgradeError("upgrade_source_invalid");
        if (dir == ".daily-report/reports" && !is_report_name(it->path().filename().string())) continue;
        if (dir == ".daily-report/db" && sql::is_database_companion(it->path().filename().string())) continue;
        files.push_back(it->path().lexically_relative(root).generic_string());
    }
    if (ec) throw UpgradeError("upgrade_source_invalid");
    return files;
}

// Every (source, destination) pair, relative.
std::vector<std::pair<std::string, std::string>> all_files(const std::filesystem::path& root) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [source, destination] : root_files()) {
        if (exists_at(root / source)) pairs.emplace_back(source, destination);
    }
    for (const std::string& file : data_files()) {
        if (exists_at(root / file)) pairs.emplace_back(file, file);
    }
    for (const char* dir : {".daily-report/db", ".daily-report/reports"}) {
        // Files below both trees keep the same relative path at the destination.
        for (const std::string& file : tree_files(root, dir)) pairs.emplace_back(file, file);
    }
    return pairs;
}

void copy_database(const std::filesystem::path& source, const std::filesystem::path& destination) {
    // The temporary name sits beside the destination, so the hard link below stays on one
    // filesystem.
    const auto temp = destination.parent_path() /
                      ("." + destination.filename().string() + crypto::hex_encode(crypto::random_bytes(6)) + ".migrate");
    // The temporary copy goes in every case.
    struct RemoveOnExit {
        std::filesystem::path path;
        ~RemoveOnExit() {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    } cleanup{temp};
    try {
        sql::backup_database(source, temp);
        // The integrity check runs on the copy, so a copy damaged in transit is never linked into
        // place.
        if (!sql::quick_check_ok(temp)) throw UpgradeError("upgrade_copy_failed");
        // A hard link never replaces a destination that appeared meanwhile.
        if (::link(temp.c_str(), destination.c_str()) != 0 && errno != EEXIST) throw UpgradeError("upgrade_copy_failed");
    } catch (...) {
        rethrow_as_upgrade_error("upgrade_copy_failed");
    }
}

}  // namespace

std::optional<PortableSource> PortableSource::inspect(const std::filesystem::path& root) {
    // A missing folder means no source at all, not an error.
    if (!exists_at(root)) return std::nullopt;
    if (!is_plain_directory(root)) throw UpgradeError("upgrade_source_invalid");
    bool candidate = false;
    bool evidence = false;
    for (const auto& [source, destination] : root_files()) {
        const auto path = root / source;
        if (!exists_at(path)) continue;
        candidate = true;
        if (!is_plain_file(path)) throw UpgradeError("upgrade_source_invalid");
    }
    const auto data = root / ".daily-report";
    if (exists_at(data)) {
        candidate = true;
        if (!is_plain_directory(data)) throw UpgradeError("upgrade_source_invalid");
        if (const auto db = data / "agent.db"; exists_at(db)) {
            // A database must hold a runs table to count as evidence; an unrelated SQLite file
            // rejects the source.
            if (!is_plain_file(db) || !sql::has_table(db, "runs")) throw UpgradeError("upgrade_source_invalid");
            evidence = true;
        }
        if (const auto folders = data / "folders.json"; exists_at(folders)) {
            if (!is_plain_file(folders) || !valid_folders_file(folders)) throw UpgradeError("upgrade_source_invalid");
            evidence = true;
        }
        if (const auto reports = data / "reports"; exists_at(reports)) {
            if (!is_plain_directory(reports)) throw UpgradeError("upgrade_source_invalid");
            std::error_code ec;
            // Only the top level of reports is judged here; tree_files walks it recursively at
            // copy time.
            for (const auto& entry : std::filesystem::directory_iterator(reports, ec)) {
                if (entry.is_symlink(ec)) throw UpgradeError("upgrade_source_invalid");
                const std::string name = entry.path().filename().string();
                // Non-markdown entries are ignored, but a markdown name that is not a date rejects
                // the source. For example, "notes.md" throws while "notes.txt" is skipped.
                if (!entry.is_regular_file(ec) || !has_md_extension(name)) continue;
                if (!is_report_name(name)) throw UpgradeError("upgrade_source_invalid");
                evidence = true;
            }
            if (ec) throw UpgradeError("upgrade_source_invalid");
        }
    }
    if (evidence) return PortableSource(root);
    // Known names without any valid evidence mean a damaged or foreign folder, so it throws rather
    // than being silently ignored.
    if (candidate) throw UpgradeError("upgrade_source_invalid");
    return std::nullopt;
}

bool PortableSource::has_missing(const std::filesystem::path& data_root) const {
    for (const auto& [source, destination] : all_files(root_)) {
        // Only existence is compared, so a destination with different content still counts as
        // present.
        if (!exists_at(data_root / destination)) return true;
    }
    return false;
}

PortableSource::CopyCounts PortableSource::copy_missing(const std::filesystem::path& data_root) const {
    CopyCounts counts;
    fs::ensure_directory(data_root);
    for (const auto& [source_rel, destination_rel] : all_files(root_)) {
        const auto source = root_ / source_rel;
        const auto destination = data_root / destination_rel;
        // Paths are checked again at copy time, since the folder may have changed after inspect.
        check_below(root_, source, "upgrade_source_invalid");
        if (!is_plain_file(source)) throw UpgradeError("upgrade_source_invalid");
        check_below(data_root, destination, "upgrade_copy_failed");
        // A destination that is already present is counted as skipped and left untouched.
        if (exists_at(destination)) {
            ++counts.skipped;
            continue;
        }
        try {
            fs::ensure_directory(destination.parent_path());
            // Only agent.db goes through the online backup and integrity check; files below the db
            // directory are copied byte for byte.
            if (source_rel == ".daily-report/agent.db") {
                copy_database(source, destination);
            } else {
                copy_new_file(source, destination);
            }
        } catch (...) {
            rethrow_as_upgrade_error("upgrade_copy_failed");
        }
        ++counts.copied;
    }
    return counts;
}

}  // namespace tallwick
