#include "web/web_app.h"

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "store/run_store.h"
#include "web/folder_routes.h"
#include "web/http_support.h"
#include "web/public_messages.h"
#include "web/record_routes.h"
#include "web/run_routes.h"
#include "web/scan_routes.h"
#include "web/settings_routes.h"
#include "web/automation_routes.h"
#include "web/brief_routes.h"
#include "web/brief_rewrite_routes.h"
#include "web/review_routes.h"

#include <cstdio>

namespace tallwick::web {
namespace {

constexpr const char* kPagePolicy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'self'";

// The value of one cookie of a Cookie header ("a=1; tallwick_desktop=...").
std::string cookie_value(const std::string& header, const std::string& name) {
    std::size_t start = 0;
    while (start < header.size()) {
        std::size_t end = header.find(';', start);
        if (end == std::string::npos) end = header.size();
        const std::string item = text::strip(header.substr(start, end - start));
        if (const std::size_t eq = item.find('='); eq != std::string::npos && item.substr(0, eq) == name) {
            return item.substr(eq + 1);
        }
        start = end + 1;
    }
    return "";
}

std::string strip_trailing_slashes(std::string value) {
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

// Marks the run of a crashed pipeline task as failed, unless the pipeline recorded an outcome.
void record_background_failure(RunStore& store, const std::string& run_id) {
    const RunRecord run = store.get(run_id);
    if (!is_active(run.status)) return;
    RunUpdate failed{RunStatus::kFailed, run.stage};
    failed.degraded = run.degraded;
    failed.diary_file = run.diary_file;
    failed.error_code = kBackgroundTaskFailed;
    failed.error_message = kBackgroundTaskFailedMessage;
    store.update_run(run_id, failed);
}

}  // namespace

std::string new_session_token() {
    return crypto::random_token();
}

WebAppOptions default_web_options(const std::filesystem::path& executable) {
    const std::filesystem::path share = executable.parent_path().parent_path() / "share" / "tallwick";
    WebAppOptions options;
    options.templates_dir = share / "templates";
    options.static_dir = share / "static";
    return options;
}

WebApplication::WebApplication(std::shared_ptr<WebServices> services, WebAppOptions options)
    : services_(std::move(services)), options_(std::move(options)) {
    std::shared_ptr<RunStore> store = services_->agent.store;
    background_ = std::make_unique<BackgroundTasks>(
        [store](const std::string&, const std::string& run_id) { record_background_failure(*store, run_id); });

    // Long requests (a test notification waits for its delivery) must not starve the others.
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.set_payload_max_length(kMaxBodyBytes);
    // Headers and body leave in separate writes; without this a small answer waits for the
    // client's delayed acknowledgement (about 40 ms).
    server_.set_tcp_nodelay(true);
    server_.set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}});
    // An uncaught exception answers a bare envelope: its text never leaves the process.
    server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.headers.clear();
        send_error(res, 500, "internal_error", "服务器内部错误，请稍后重试。");
    });
    server_.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.path.starts_with("/api/")) res.set_header("Cache-Control", "no-store");
    });
    if (options_.log_requests) {
        // Method, status and size only: a path or a query could carry a token.
        server_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::fprintf(stderr, "%s %d %zu\n", req.method.c_str(), res.status, res.body.size());
        });
    }
    if (!options_.static_dir.empty()) server_.set_mount_point("/static", options_.static_dir.string());
    install_guards();
    install_frame_routes();
    register_run_routes(*this);
    register_folder_routes(*this);
    register_scan_routes(*this);
    register_record_routes(*this);
    register_settings_routes(*this);
    register_automation_routes(*this);
    register_review_routes(*this);
    register_brief_routes(*this);
    register_brief_rewrite_routes(*this);
}

WebApplication::~WebApplication() = default;

void WebApplication::attach_session(const std::string& token) {
    std::lock_guard lock(session_mutex_);
    session_token_ = token;
}

std::string WebApplication::session_token() const {
    std::lock_guard lock(session_mutex_);
    return session_token_;
}

DateTime WebApplication::now() const { return shanghai_now(services_->now_provider); }

bool WebApplication::host_allowed(const std::string& host) const {
    const std::string port = std::to_string(port_.load());
    for (const std::string& name : {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"),
                                    options_.extra_host}) {
        if (!name.empty() && host == name + ":" + port) return true;
    }
    return false;
}

void WebApplication::install_guards() {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // The server library compresses answers for a browser that accepts Brotli at Brotli's
        // slowest setting: about a second for the charts' script, tens of milliseconds for a run
        // list. Gzip at its default level costs a few milliseconds and saves nearly as much, so a
        // browser's Accept-Encoding is narrowed to gzip before the answer is written. The request
        // object belongs to the server and is not itself const.
        auto& headers = const_cast<httplib::Request&>(req).headers;
        if (const auto accepted = headers.find("Accept-Encoding"); accepted != headers.end()) {
            const bool gzip = accepted->second.find("gzip") != std::string::npos;
            headers.erase("Accept-Encoding");
            if (gzip) headers.emplace("Accept-Encoding", "gzip");
        }
        const std::string host = req.get_header_value("Host");
        if (!host_allowed(host)) {
            send_error(res, 403, "origin_rejected", "请求来源不受信任");
            return httplib::Server::HandlerResponse::Handled;
        }
        // The bootstrap route checks its token itself; /health answers anyone on this machine.
        const bool exempt = req.path == "/health" || req.path.starts_with("/_desktop/bootstrap/");
        if (!exempt) {
            const std::string token = session_token();
            const std::string cookie = cookie_value(req.get_header_value("Cookie"), kSessionCookie);
            if (token.empty() || cookie.empty() || !crypto::constant_time_equals(cookie, token)) {
                send_json(res, 403, Json{{"status", "error"}, {"code", "desktop_session_required"}});
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        const std::string origin = req.get_header_value("Origin");
        if (!origin.empty() && strip_trailing_slashes(origin) != strip_trailing_slashes("http://" + host + "/")) {
            send_error(res, 403, "origin_rejected", "请求来源不受信任");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

void WebApplication::install_frame_routes() {
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
        std::string page;
        try {
            page = fs::read_file(options_.templates_dir / "index.html");
        } catch (const Error&) {
            res.status = 500;
            res.set_content("页面文件缺失，请重新构建 Tallwick。", "text/plain; charset=utf-8");
            return;
        }
        const std::string marker = "{{ report_date }}";
        const std::string today = local_now().date.to_string();
        for (std::size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, at + today.size())) {
            page.replace(at, marker.size(), today);
        }
        res.set_header("Content-Security-Policy", kPagePolicy);
        res.set_header("Cache-Control", "no-store");
        res.set_content(page, "text/html; charset=utf-8");
    });
    server_.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, Json{{"status", "ok"}});
    });
    server_.Get(R"(/_desktop/bootstrap/([A-Za-z0-9_\-]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string token = session_token();
        if (token.empty() || !crypto::constant_time_equals(req.matches[1].str(), token)) {
            send_json(res, 403, Json{{"status", "error"}, {"code", "desktop_session_required"}});
            return;
        }
        res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
        res.set_header("Cache-Control", "no-store");
        res.set_redirect("/", 302);
    });
    server_.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
        const bool enabled = services_->ai_client.get() != nullptr;
        send_json(res, 200,
                  Json{{"status", "ok"},
                       {"ai_enabled", enabled},
                       {"ai_model", enabled ? config_text(services_->config, "ai", "model", "") : ""},
                       // Why reports go to the default directory, when they do.
                       {"output_warning", *services_->output_warning.get()},
                       {"can_shutdown", options_.shutdown_route}});
    });
    server_.Post("/api/shutdown", [this](const httplib::Request& req, httplib::Response& res) {
        if (!read_json_body(req, res)) return;
        if (options_.shutdown_route) background_->start("shutdown", [this] { server_.stop(); });
        send_json(res, 200, Json{{"status", "ok"}});
    });
}

}  // namespace tallwick::web
