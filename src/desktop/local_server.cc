/*
 * Runs the web application on a loopback port chosen by the system and serves it from a background
 * thread. The constructor gives the session token to the application before anything is bound.
 * start binds on the caller's thread and only then spawns the listener, so the URL and port are
 * known before any request is served. When listening ends, the thread sets finished_ under the
 * mutex. stop waits on that flag for a bounded time and joins only once the flag is set.
 * is_bootstrap_url accepts exactly the shape that bootstrap_url builds.
 */
#include "desktop/local_server.h"

#include "base/errors.h"
#include "base/regex.h"
#include "base/text.h"

namespace tallwick {

LocalServer::LocalServer(web::WebApplication& app) : app_(app), token_(web::new_session_token()) {
    app_.attach_session(token_);
}

LocalServer::~LocalServer() {
    if (thread_.joinable()) {
        if (stop()) return;
        thread_.detach();  // only reached when the caller ignored a failed stop
    }
}

std::string LocalServer::start() {
    if (started_) throw Error("local server has already been started");
    httplib::Server& server = app_.server();
    // Binding here rather than inside the thread lets a bind failure throw to the caller of start
    // instead of being lost on another thread.
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw IoError("cannot bind the local server");
    app_.set_port(port);
    url_ = "http://127.0.0.1:" + std::to_string(port);
    started_ = true;
    thread_ = std::thread([this, &server] {
        server.listen_after_bind();
        std::lock_guard guard(mutex_);
        finished_ = true;
        finished_changed_.notify_all();
    });
    return url_;
}

bool LocalServer::stop(std::chrono::milliseconds wait) {
    if (!started_ || !thread_.joinable()) return true;
    app_.server().stop();
    std::unique_lock lock(mutex_);
    // The predicate covers a thread that finished before the wait began, and spurious wakeups. On
    // timeout the thread stays joinable and false is returned.
    if (!finished_changed_.wait_for(lock, wait, [this] { return finished_; })) return false;
    lock.unlock();
    thread_.join();
    return true;
}

bool is_bootstrap_url(const std::string& url) {
    static const Regex pattern(R"(^([A-Za-z][A-Za-z0-9+.-]*)://([^/?#]*)(/[^?#]*)$)");
    const auto match = pattern.full_match(url);
    if (!match) return false;
    if (text::to_lower(match->str(1)) != "http") return false;
    const std::string authority = match->str(2);
    if (authority.find('@') != std::string::npos) return false;  // no user name or password
    const std::string host_prefix = "127.0.0.1:";
    if (!authority.starts_with(host_prefix)) return false;
    const std::string port = authority.substr(host_prefix.size());
    // At most five digits keeps std::stol far from overflow; the range test below then rejects 0
    // and anything above 65535, such as 99999.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const long number = std::stol(port);
    if (number < 1 || number > 65535) return false;
    const std::string prefix = "/_desktop/bootstrap/";
    const std::string path = match->str(3);
    if (!path.starts_with(prefix)) return false;
    const std::string token = path.substr(prefix.size());
    return !token.empty() && token.find('/') == std::string::npos;
}

}  // namespace tallwick
