// A build without WebKitGTK: no window; the program serves the application in the browser.

#include "platform/web_window.h"

namespace tallwick {

std::unique_ptr<WebViewFacility> gtk_web_view_facility() { return nullptr; }

bool show_error_dialog(const std::string&, const std::string&) { return false; }

}  // namespace tallwick
