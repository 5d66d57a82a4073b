#pragma once

// A short message in the desktop's notification area, for what happened while no window was open
// (a scheduled run that wrote the day's report or failed). Best effort: where no notification
// service answers on the session bus, nothing happens and nothing fails.

#include "platform/process_runner.h"

#include <functional>
#include <string>

namespace tallwick {

using DesktopNotifier = std::function<void(const std::string& title, const std::string& body)>;

// Calls org.freedesktop.Notifications.Notify through `gdbus`, started without a shell.
DesktopNotifier gdbus_desktop_notifier(ProcessRunner runner);

// A GVariant text-format string literal for `text` (exposed for tests).
std::string gvariant_string(const std::string& text);

}  // namespace tallwick
