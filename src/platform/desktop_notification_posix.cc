/*
 * Builds a notifier that starts gdbus with a fixed argument list to call Notify on the session
 * bus. Title and body are first turned into single-quoted GVariant literals.
 */
#include "platform/desktop_notification.h"

#include <cstdlib>

namespace tallwick {

std::string gvariant_string(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // For example, it's becomes 'it\'s', and a newline becomes the two characters \n, so the
        // literal stays on one line.
        if (c == '\\' || c == '\'') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "'";
}

DesktopNotifier gdbus_desktop_notifier(ProcessRunner runner) {
    return [runner = std::move(runner)](const std::string& title, const std::string& body) {
        // Without a session bus there is nobody to show it; gdbus would only wait and fail.
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // This returns only when both variables are unset or empty; either one alone is enough to
        // try.
        if ((bus == nullptr || *bus == '\0') && (runtime == nullptr || *runtime == '\0')) return;
        try {
            // The arguments fill Notify's parameters in order: app name, replaces id 0, no icon,
            // summary, body, no actions, no hints and default expiry. The call gets 5 seconds.
            runner({"gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                    "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.Notify", "'Tallwick'",
                    "uint32 0", "''", gvariant_string(title), gvariant_string(body), "@as []", "@a{sv} {}", "int32 -1"},
                   5);
        } catch (...) {
            // Best effort by design.
        }
    };
}

}  // namespace tallwick
