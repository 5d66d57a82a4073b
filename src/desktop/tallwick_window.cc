/*
 * Answers the page's bridge calls by opening the native folder dialog, and creates the window that
 * sends those calls. create_tallwick_window validates the URL, builds the picker, and opens the
 * window with a handler forwarding to it. It then attaches the picker, so calls arriving before
 * the window exists answer as dismissed.
 */
#include "desktop/tallwick_window.h"

#include "base/errors.h"
#include "base/fs.h"
#include "desktop/local_server.h"

namespace tallwick {

void DesktopFolderPicker::handle(WebViewFacility::BridgeCall call) {
    if (call.method == "choose_folder") {
        if (!attached_) return call.reply("");
        facility_.choose_folder("选择文件夹", [reply = call.reply](std::optional<std::filesystem::path> chosen) {
            reply(chosen ? fs::to_utf8(*chosen) : std::string());
        });
    } else if (call.method == "choose_export_folder") {
        if (!attached_ || !registry_) return call.reply(Json::object());
        // The callback captures this, so the picker must outlive any open dialog.
        facility_.choose_folder("选择导出位置", [this, call](std::optional<std::filesystem::path> chosen) {
            if (!chosen) return call.reply(Json::object());
            try {
                const ExportGrant grant = registry_->register_folder(*chosen);
                call.reply(Json{{"destination_id", grant.destination_id}, {"display_path", grant.display_path}});
            } catch (const ExportDestinationError& e) {
                // A refused folder fails the call with the registry's code instead of replying.
                call.fail(e.code());
            }
        });
    } else {
        call.fail("unknown_method");
    }
}

std::unique_ptr<DesktopFolderPicker> create_tallwick_window(WebViewFacility& facility, const std::string& url,
                                                            std::shared_ptr<ExportDestinationRegistry> registry) {
    if (!is_bootstrap_url(url)) throw Error("initial Tallwick window URL must be a loopback bootstrap URL");
    auto picker = std::make_unique<DesktopFolderPicker>(facility, std::move(registry));
    WindowSpec spec;
    spec.title = "Tallwick";
    spec.url = url;
    spec.allowed_origin = url.substr(0, url.find("/_desktop/bootstrap/"));
    DesktopFolderPicker* bridge = picker.get();
    // The handler holds a raw pointer, so the caller must keep the returned picker alive while the
    // window can call it.
    facility.create_window(spec, [bridge](WebViewFacility::BridgeCall call) { bridge->handle(std::move(call)); });
    picker->attach();
    return picker;
}

}  // namespace tallwick
