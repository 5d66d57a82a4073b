/*
 * Input checks shared by the systemd and Windows schedulers, each throwing ValueError before any
 * process runs. The name and path checks both use has_forbidden, and validate_task_path also
 * returns the resolved path.
 */
#include "platform/task_scheduler.h"

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"

namespace tallwick {
namespace {

// DEL is refused only when allow_del is false, so task names reject it and paths accept it.
bool has_forbidden(const std::string& value, bool allow_del) {
    for (char c : value) {
        if (c == '\0' || c == '\r' || c == '\n' || c == '"' || (!allow_del && c == '\x7f')) return true;
    }
    return false;
}

}  // namespace

void validate_task_name(const std::string& task_name) {
    // A name of only whitespace fails the strip check, and the limit of 100 is measured by
    // text::length.
    if (text::strip(task_name).empty() || text::length(task_name) > 100 || has_forbidden(task_name, false)) {
        throw ValueError("invalid task name");
    }
}

void validate_daily_time(const std::string& daily_time) {
    if (!is_daily_time(daily_time)) throw ValueError("invalid daily time");
}

std::filesystem::path validate_task_path(const std::filesystem::path& path, const std::string& must_be) {
    const std::string text_path = path.string();
    if (!path.is_absolute() || has_forbidden(text_path, true)) throw ValueError("invalid task path");
    const std::filesystem::path resolved = fs::resolve(path);
    std::error_code ec;
    // Any other must_be, such as "", skips both existence checks, so the path need not exist. An
    // error reading the path sets ec and counts as "not a file" or "not a directory".
    if (must_be == "file" && !std::filesystem::is_regular_file(resolved, ec)) throw ValueError("invalid task path");
    if (must_be == "directory" && !std::filesystem::is_directory(resolved, ec)) throw ValueError("invalid task path");
    return resolved;
}

}  // namespace tallwick
