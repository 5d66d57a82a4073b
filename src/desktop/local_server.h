#pragma once

// The loopback server of the desktop program: the web application on 127.0.0.1 and a port the
// system picks, guarded by a fresh session token that lives exactly as long as the server and is
// never stored. Requests are served on a thread of their own; stopping shuts the server down and
// waits for that thread a bounded time.

#include "web/web_app.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tallwick {

class LocalServer {
public:
    // Makes the session token and gives it to the application's guard.
    explicit LocalServer(web::WebApplication& app);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // Returns the base URL ("http://127.0.0.1:P"). Throws Error "local server has already been
    // started" on a second call, IoError when no port can be bound.
    std::string start();
    // Shuts the server down and waits up to `wait` for its thread; false when the thread is still
    // running then (the caller must end the process without running destructors).
    bool stop(std::chrono::milliseconds wait = std::chrono::seconds(5));

    const std::string& url() const { return url_; }
    // The one-time address the window (or browser) opens first.
    std::string bootstrap_url() const { return url_ + "/_desktop/bootstrap/" + token_; }

private:
    web::WebApplication& app_;
    std::string token_;
    std::string url_;
    std::thread thread_;
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable finished_changed_;
    bool finished_ = false;
};

// True for http://127.0.0.1:<port>/_desktop/bootstrap/<token> and nothing else: no credentials,
// query or fragment, a valid port, a non-empty token without "/".
bool is_bootstrap_url(const std::string& url);

}  // namespace tallwick
