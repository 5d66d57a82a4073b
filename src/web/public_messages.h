#pragma once

// The only error and degraded-reason texts a run ever shows to the page: a stored code outside
// these tables is shown as nothing, and a stored message is never shown at all.

#include <optional>
#include <string>

namespace tallwick::web {

inline constexpr const char* kBackgroundTaskFailed = "background_task_failed";
inline constexpr const char* kBackgroundTaskFailedMessage = "后台任务执行失败，请查看运行记录。";

// The public message of a run error code: the orchestrator's stage errors, then the failures
// the web layer records itself.
std::optional<std::string> public_error_message(const std::string& code);

// The public message of a degraded reason.
std::optional<std::string> degraded_message(const std::string& reason);

}  // namespace tallwick::web
