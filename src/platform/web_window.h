#pragma once

// The native window that shows the local web application: one web view on a loopback address,
// a script bridge through which the page asks for native folder dialogs, and a blocking event
// loop. On Linux it is GTK 3 with WebKitGTK; a build without WebKitGTK, or a session without a
// display, has none, and the program shows the application in the system browser instead.

#include "base/json.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tallwick {

struct WindowSpec {
    std::string title;
    std::string url;            // the first address loaded
    std::string allowed_origin; // "http://127.0.0.1:P": the only origin the view may navigate to
    int width = 1280;
    int height = 820;
    int min_width = 1024;
    int min_height = 680;
};

class WebViewFacility {
public:
    // A call of the page's bridge (`window.tallwick.<method>()`), answered once through `reply`
    // with a value, or through `fail` with a short code (the page sees a rejected promise).
    struct BridgeCall {
        std::string method;
        std::function<void(const Json&)> reply;
        std::function<void(const std::string&)> fail;
    };
    using BridgeHandler = std::function<void(BridgeCall)>;

    virtual ~WebViewFacility() = default;

    // Creates and shows the window; bridge calls arrive on the event loop's thread.
    virtual void create_window(const WindowSpec& spec, BridgeHandler bridge) = 0;
    // Opens the native folder dialog over the window; `done` gets the chosen folder, or nothing
    // when the dialog was dismissed. Call on the event loop's thread.
    virtual void choose_folder(const std::string& title,
                               std::function<void(std::optional<std::filesystem::path>)> done) = 0;
    // Runs the event loop until the window has been closed.
    virtual void run() = 0;
    // From any thread: bring the window to the front / close it as its close button does.
    virtual void present() = 0;
    virtual void close() = 0;
};

// The GTK and WebKitGTK facility, or nothing when this build has no WebKitGTK or no display can be
// opened.
std::unique_ptr<WebViewFacility> gtk_web_view_facility();

// A modal error dialog titled `title` with one OK button; false when no dialog can be shown (no
// display, or no GTK in this build).
bool show_error_dialog(const std::string& title, const std::string& message);

}  // namespace tallwick
