#pragma once

// Opening the user's browser on a bootstrap URL without the token ever appearing on a command
// line (where any user of the machine could read it from the process list): the URL goes into a
// page readable only by this user, which redirects to it, and the browser is started on the page.

#include "platform/file_opener.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tallwick::web {

// Writes the 0600 redirect page and opens it; returns the page's path (remove it once the
// browser had time to read it; pages older than a minute are removed by the next open). Throws
// IoError when the page cannot be written or opened.
std::filesystem::path open_browser_on(const std::string& bootstrap_url, FileOpener& opener);

}  // namespace tallwick::web
