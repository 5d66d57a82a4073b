// What both daily-task implementations share: the diagnostic log, the identity of the task's
// owner, the executable check.

#include "platform/daily_task.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>

namespace tallwick {
namespace {

// 256 KiB; a log larger than this is rotated before the next line is appended.
constexpr std::uintmax_t kLogLimitBytes = 256 * 1024;

// Any reason other than the two named ones is logged as "unknown".
const char* reason_text(TaskSchedulerError::Reason reason) {
    switch (reason) {
        case TaskSchedulerError::Reason::kAccessDenied: return "access_denied";
        case TaskSchedulerError::Reason::kServiceUnavailable: return "service_unavailable";
        default: return "unknown";
    }
}

}  // namespace

// Appends one JSON line per scheduler operation. The process output is made valid UTF-8, stripped
// and cut to 2000 characters. Every error, including a failed rotation or write, is swallowed.
void append_scheduler_log(const std::filesystem::path& log_path, const std::string& operation,
                          const std::string& task_name, const ProcessResult& result, TaskSchedulerError::Reason reason) {
    try {
        Json line = Json::object();
        line["timestamp"] = utc_now().isoformat();
        line["operation"] = operation;
        line["task_name"] = task_name;
        line["return_code"] = result.exit_code;
        line["reason"] = reason_text(reason);
        line["output"] = text::cut(text::strip(text::to_valid_utf8(result.output)), 2000);
        fs::ensure_directory(log_path.parent_path());
        std::error_code ec;
        // When the size cannot be read, file_size returns the all-ones value, which exceeds the
        // limit; the !ec test stops that from triggering a rename. The rename replaces any earlier
        // ".1" file.
        if (std::filesystem::file_size(log_path, ec) > kLogLimitBytes && !ec) {
            std::filesystem::rename(log_path, log_path.string() + ".1", ec);
        }
        std::ofstream out(log_path, std::ios::app | std::ios::binary);
        out << dump(line) << '\n';
    } catch (...) {
        // A diagnostic that cannot be written never changes the outcome.
    }
}

// Blank names throw. The trimmed, case-folded name is hashed, so "User " and "user" give the same
// 12-character hex suffix.
std::string identity_suffix(const std::string& user_name) {
    const std::string trimmed = text::strip(user_name);
    if (trimmed.empty()) throw ValueError("invalid user identity");
    return crypto::sha256_hex(text::casefold(trimmed)).substr(0, 12);
}

// Takes USER, then LOGNAME, using the first that is non-blank after trimming; failing both, it
// uses the password entry of the real uid, and returns empty if there is none.
std::string current_user_name(const std::map<std::string, std::string>& environment) {
    for (const char* key : {"USER", "LOGNAME"}) {
        const auto it = environment.find(key);
        if (it != environment.end() && !text::strip(it->second).empty()) return text::strip(it->second);
    }
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name) return entry->pw_name;
    return "";
}

std::string windows_identity(const std::map<std::string, std::string>& environment) {
    const auto value = [&](const char* key) {
        const auto it = environment.find(key);
        return it == environment.end() ? std::string() : text::strip(it->second);
    };
    const std::string user = value("USERNAME");
    if (user.empty()) throw ValueError("invalid Windows identity");
    const std::string domain = value("USERDOMAIN");
    return domain.empty() ? user : domain + "\\" + user;
}

const std::vector<std::string>& legacy_task_names() {
    static const std::vector<std::string> names = {"TallwickDailyReport", "TallwickLoginCatchup", "TallwickAutoReport",
                                                   "TallwickAgent", "TallwickWeb"};
    return names;
}

// An empty suffix gives the bare task name; otherwise the suffix follows a hyphen.
std::string daily_task_name(const std::string& suffix) {
    return suffix.empty() ? std::string("TallwickDailyReport") : "TallwickDailyReport-" + suffix;
}

// Requires a regular file that the real uid may execute; a failed status check counts as false.
bool is_executable_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Quoting the path keeps a path with spaces as one argument ahead of the fixed flags.
std::string windows_run_value_data(const std::filesystem::path& executable) {
    return "\"" + executable.string() + "\" --scheduled-run login";
}

}  // namespace tallwick
