// The window on GTK 3 and WebKitGTK 4.1.

#include "platform/web_window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>

namespace tallwick {
namespace {

// The page's side of the bridge: each method posts a message whose reply resolves the promise.
constexpr const char* kBridgeScript =
    "(() => {"
    "  const post = (method) => window.webkit.messageHandlers.tallwick.postMessage(method);"
    "  Object.defineProperty(window, 'tallwick', { value: Object.freeze({"
    "    choose_folder: () => post('choose_folder'),"
    "    choose_export_folder: () => post('choose_export_folder'),"
    "  }) });"
    "})();";

// gtk_init_check runs only once per process, under call_once, and its result is cached. The
// facility factory and show_error_dialog both ask, and a later caller reuses the first answer.
bool display_available() {
    static std::once_flag once;
    static bool available = false;
    std::call_once(once, [] { available = gtk_init_check(nullptr, nullptr); });
    return available;
}

class GtkWebViewFacility final : public WebViewFacility {
public:
    GtkWebViewFacility() {
        // An interrupt or a termination request closes the window as its close button does. Taken
        // from the start: one that arrives while the program is still starting waits in the event
        // loop instead of killing the process.
        for (int signal : {SIGINT, SIGTERM}) g_unix_signal_add(signal, on_stop_signal, this);
    }

    // spec_ and bridge_ are stored before the view exists, because on_decide_policy reads
    // spec_.allowed_origin and on_message reads bridge_.
    void create_window(const WindowSpec& spec, BridgeHandler bridge) override {
        spec_ = spec;
        bridge_ = std::move(bridge);

        // The script is injected at document start and only into the top frame. window.tallwick
        // therefore exists before page scripts run, and subframes get no bridge.
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        webkit_user_content_manager_add_script(
            content, webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        // The detail "tallwick" in the signal name matches the handler registered next and the
        // name the script posts to.
        g_signal_connect(content, "script-message-with-reply-received::tallwick", G_CALLBACK(on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "tallwick", nullptr);

        // Ephemeral: the session cookie and the page's storage never reach the disk.
        WebKitWebContext* context = webkit_web_context_new_ephemeral();
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, nullptr));
        // These unrefs drop only this function's references once the view has been built with both
        // objects.
        g_object_unref(context);
        g_object_unref(content);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
        GdkGeometry hints{};
        hints.min_width = spec.min_width;
        hints.min_height = spec.min_height;
        // Only GDK_HINT_MIN_SIZE is passed, so the other zeroed fields of hints are ignored.
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_icon_name(GTK_WINDOW(window_), "tallwick");
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        // on_destroy clears window_ and quits gtk_main, which ends run().
        g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
        gtk_widget_show_all(window_);
        webkit_web_view_load_uri(view_, spec.url.c_str());
    }

    void choose_folder(const std::string& title,
                       std::function<void(std::optional<std::filesystem::path>)> done) override {
        // window_ is null once the window has been destroyed, and the dialog then opens without a
        // parent.
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "选择", "取消");
        // The callback lives on the heap and is owned by the dialog's data. Its destroy notify
        // deletes it when the dialog is finalized, which on_dialog_response triggers with its
        // unref.
        auto* pending = new std::function<void(std::optional<std::filesystem::path>)>(std::move(done));
        g_object_set_data_full(G_OBJECT(dialog), "tallwick-done", pending, [](gpointer data) {
            delete static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data);
        });
        g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    void run() override {
        // Returns at once when create_window was never called or the window is already gone.
        if (window_) gtk_main();
    }

    void present() override {
        // Deferred with g_idle_add so the GTK call runs on the event loop's thread. window_ is
        // read there, so a window closed in the meantime is skipped.
        g_idle_add(
            [](gpointer self) -> gboolean {
                auto* facility = static_cast<GtkWebViewFacility*>(self);
                if (facility->window_) gtk_window_present(GTK_WINDOW(facility->window_));
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void close() override {
        // Same deferral as present. Destroying the window fires on_destroy, which quits the loop.
        g_idle_add(
            [](gpointer self) -> gboolean {
                auto* facility = static_cast<GtkWebViewFacility*>(self);
                if (facility->window_) gtk_widget_destroy(facility->window_);
                return G_SOURCE_REMOVE;
            },
            this);
    }

private:
    static gboolean on_stop_signal(gpointer self) {
        auto* facility = static_cast<GtkWebViewFacility*>(self);
        if (facility->window_) gtk_widget_destroy(facility->window_);
        // G_SOURCE_CONTINUE keeps the handler installed, so each later SIGINT or SIGTERM also
        // closes a window if one exists.
        return G_SOURCE_CONTINUE;
    }

    static void on_destroy(GtkWidget*, gpointer self) {
        // Clearing window_ lets present, close and the signal handler see that there is nothing
        // left to act on.
        static_cast<GtkWebViewFacility*>(self)->window_ = nullptr;
        gtk_main_quit();
    }

    // Only the application's own origin is shown; every other navigation, and every new window, is
    // refused, so that no other page ever reaches the bridge.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // New windows are refused whatever their address.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // Other decisions, such as responses, get WebKit's default handling.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string origin = static_cast<GtkWebViewFacility*>(self)->spec_.allowed_origin + "/";
        if (uri == nullptr || std::string(uri).rfind(origin, 0) != 0) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
        auto* facility = static_cast<GtkWebViewFacility*>(self);
        // A message that is not a string becomes an empty method, which is refused below with
        // unknown_method.
        const std::string method = jsc_value_is_string(value) ? std::string(jsc_value_to_string(value)) : "";
        JSCContext* context = jsc_value_get_context(value);
        // The reply and the context stay referenced until whichever of reply or fail runs first
        // releases them. This lets a call be answered after this handler returns, for example once
        // a folder dialog closes.
        webkit_script_message_reply_ref(reply);
        g_object_ref(context);
        // Exactly one of the two answers the call; the reply is released with it.
        auto answered = std::make_shared<bool>(false);
        // Copies of call share `answered`, so only the first answer through any copy reaches the
        // page.
        BridgeCall call;
        call.method = method;
        call.reply = [reply, context, answered](const Json& result) {
            if (*answered) return;
            *answered = true;
            JSCValue* js = jsc_value_new_from_json(context, dump(result).c_str());
            webkit_script_message_reply_return_value(reply, js);
            g_object_unref(js);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        call.fail = [reply, context, answered](const std::string& code) {
            if (*answered) return;
            *answered = true;
            webkit_script_message_reply_return_error_message(reply, code.c_str());
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        // The bridge handler decides each method itself. With no handler or an empty method, the
        // call fails at once.
        if (facility->bridge_ && !method.empty()) {
            facility->bridge_(call);
        } else {
            call.fail("unknown_method");
        }
        // TRUE tells WebKit that this handler answers the message, now or later.
        return TRUE;
    }

    static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer) {
        auto* done = static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(
            g_object_get_data(G_OBJECT(dialog), "tallwick-done"));
        std::optional<std::filesystem::path> chosen;
        // Only an accepted response with a filename yields a path. Cancel, or a choice without a
        // local filename, gives nullopt.
        if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                chosen = std::filesystem::path(name);
                g_free(name);
            }
        }
        if (done) (*done)(chosen);
        // This unref finalizes the dialog created in choose_folder and, through the destroy
        // notify, deletes `done`, so it must come after the call.
        g_object_unref(dialog);
    }

    WindowSpec spec_;
    BridgeHandler bridge_;
    WebKitWebView* view_ = nullptr;
    // Null until create_window and again after destroy. Every deferred callback and the signal
    // handler check it.
    GtkWidget* window_ = nullptr;
};

}  // namespace

std::unique_ptr<WebViewFacility> gtk_web_view_facility() {
    // When this returns null, the constructor never runs, so no signal handlers are installed.
    if (!display_available()) return nullptr;
    return std::make_unique<GtkWebViewFacility>();
}

bool show_error_dialog(const std::string& title, const std::string& message) {
    if (!display_available()) return false;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // gtk_dialog_run runs its own nested loop, so this works without run() or a window.
    gtk_dialog_run(GTK_DIALOG(dialog));
    // The events pending after destroy are processed, so the dialog is gone from the screen before
    // the function returns.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
}

}  // namespace tallwick
