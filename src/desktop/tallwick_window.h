#pragma once

// The Tallwick window: the application on its bootstrap address, and the bridge through which
// the page asks for the native folder dialogs.

#include "platform/web_window.h"
#include "preferences/export_destinations.h"

#include <memory>
#include <string>

namespace tallwick {

// The page's bridge object. `choose_folder` answers the chosen folder's path or ""; and
// `choose_export_folder` a grant of the export registry ({"destination_id", "display_path"}) or
// {}. A folder the registry refuses fails the call with "destination_invalid".
class DesktopFolderPicker {
public:
    DesktopFolderPicker(WebViewFacility& facility, std::shared_ptr<ExportDestinationRegistry> registry)
        : facility_(facility), registry_(std::move(registry)) {}

    // Called once the window exists; before that both methods answer as dismissed.
    void attach() { attached_ = true; }
    void handle(WebViewFacility::BridgeCall call);

private:
    WebViewFacility& facility_;
    std::shared_ptr<ExportDestinationRegistry> registry_;
    bool attached_ = false;
};

// Creates the window on `url`, which must be a bootstrap URL (throws Error "initial Tallwick window
// URL must be a loopback bootstrap URL" and creates nothing otherwise).
std::unique_ptr<DesktopFolderPicker> create_tallwick_window(WebViewFacility& facility, const std::string& url,
                                                            std::shared_ptr<ExportDestinationRegistry> registry);

}  // namespace tallwick
