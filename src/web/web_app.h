#pragma once

// The local web application: the page, its static assets and the JSON API on one loopback HTTP
// server, behind three guards that run before any route:
//   1. the Host guard: the Host header must name this server on a loopback name (or the configured
//      web.host) with its port, else 403 "origin_rejected" (a DNS-rebinding page fails here);
//   2. the desktop-session guard: every path but /health and the bootstrap route needs the
//      session cookie, else 403 "desktop_session_required";
//   3. the same-origin guard: an Origin header must be this server's own origin.
// Both `tallwick-web` and the desktop window serve it; each attaches a session token.

#include "services/web_services.h"
#include "web/background_tasks.h"
#include "web/scan_sessions.h"

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tallwick::web {

inline constexpr const char* kSessionCookie = "tallwick_desktop";
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

struct WebAppOptions {
    std::filesystem::path templates_dir;  // holds index.html
    std::filesystem::path static_dir;     // served under /static/
    std::string extra_host;               // a configured non-loopback web.host, or empty
    bool shutdown_route = false;          // POST /api/shutdown stops the server (tallwick-web only)
    bool log_requests = false;            // method, status and size on standard error
};

// A fresh session token: 32 random bytes, URL-safe Base64 without padding.
std::string new_session_token();

// The front end's directories for a program in `bin/`: `../share/tallwick/{templates,static}`.
WebAppOptions default_web_options(const std::filesystem::path& executable);

class WebApplication {
public:
    WebApplication(std::shared_ptr<WebServices> services, WebAppOptions options);
    ~WebApplication();
    WebApplication(const WebApplication&) = delete;
    WebApplication& operator=(const WebApplication&) = delete;

    httplib::Server& server() { return server_; }
    const std::shared_ptr<WebServices>& services() const { return services_; }
    BackgroundTasks& background() { return *background_; }
    SessionStore& sessions() { return sessions_; }

    // The token the session cookie must carry; set before the first request is served.
    void attach_session(const std::string& token);
    // The port the server listens on, for the Host guard.
    void set_port(int port) { port_ = port; }

    // Today's date on the machine's clock (the page) and on the fixed UTC+8 clock (the runs).
    DateTime now() const;

private:
    void install_guards();
    void install_frame_routes();
    bool host_allowed(const std::string& host) const;
    std::string session_token() const;

    std::shared_ptr<WebServices> services_;
    WebAppOptions options_;
    httplib::Server server_;
    std::unique_ptr<BackgroundTasks> background_;
    SessionStore sessions_;
    std::atomic<int> port_{0};
    mutable std::mutex session_mutex_;
    std::string session_token_;
};

}  // namespace tallwick::web
