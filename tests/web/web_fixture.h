/*
 * A gtest fixture that builds real services on a temporary root, registers one folder and serves
 * the web application on a free loopback port from a background thread. Tests send requests
 * through helpers that attach the session cookie. The fixture replaces the file opener with
 * RecordingOpener, so tests can see which paths were opened or make opening fail. The destructor
 * stops the server and waits for background work.
 */
#pragma once

// The web application over a real loopback server, real services on a temporary root, and the
// HTTP client of the server library.

#include "web/web_app.h"

#include "base/fs.h"
#include "platform/process_runner.h"
#include "report/local_report_writer.h"
#include "scan/scan_coordinator.h"
#include "services/web_services.h"
#include "store/run_store.h"
#include "store/sqlite.h"
#include "support/errors.h"
#include "support/temp_dir.h"
#include "web/run_routes.h"
#include "web/scan_sessions.h"
#include "library/report_index.h"
#include "report/ai_client.h"
#include "report/provider_settings.h"
#include "report/stored_report_service.h"
#include "support/fake_chat_server.h"
#include "web/validators.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace tallwick::web {

using tallwick::testing::error_of;
using tallwick::testing::TempDir;

// When fail is set, open throws IoError before recording anything, so opened holds only paths from
// calls that succeeded.
class RecordingOpener : public FileOpener {
public:
    std::vector<std::filesystem::path> opened;
    bool fail = false;
    void open(const std::filesystem::path& path) override {
        if (fail) throw IoError("no desktop");
        opened.push_back(path);
    }
};

// A real tallwick root with one registered folder, served on a free loopback port.
class WebAppTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<WebServices> services;
    std::unique_ptr<WebApplication> app;
    std::thread server_thread;
    int port = 0;
    std::string token = "test-token-0123456789";
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();

    WebAppTest() {
        dir.write("work/notes.txt", "hello");
        dir.write("templates/index.html", "<html data-date=\"{{ report_date }}\"></html>");
        dir.write("static/app.js", "console.log(1)");
        services = build_services(dir / "root", load_config(dir / "none.yaml", Environment{}));
        services->agent.scanner->registry()->add("工作", dir / "work");
        services->file_opener = opener;
        WebAppOptions options{dir / "templates", dir / "static", "", true, false};
        app = std::make_unique<WebApplication>(services, options);
        // Registered on the underlying server before listening starts, this route gives tests a
        // handler that throws with a path-like message.
        app->server().Get("/boom", [](const httplib::Request&, httplib::Response&) {
            throw std::runtime_error("secret text /home/me/path");
        });
        // The port is bound before the thread starts, so set_port and the client helpers use a
        // known port from the start.
        port = app->server().bind_to_any_port("127.0.0.1");
        app->set_port(port);
        app->attach_session(token);
        // The loop below keeps the constructor from returning until the server is running, so a
        // test's first request is not sent before the server is listening.
        server_thread = std::thread([this] { app->server().listen_after_bind(); });
        while (!app->server().is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The server is stopped and its thread joined first, then background work gets up to 30
    // seconds to finish, before members such as the temporary root are destroyed.
    ~WebAppTest() override {
        app->server().stop();
        server_thread.join();
        app->background().wait_idle(std::chrono::seconds(30));
    }

    httplib::Client client() const { return httplib::Client("127.0.0.1", port); }
    httplib::Headers with_cookie(httplib::Headers headers = {}) const {
        // The session token goes after an unrelated cookie, so every request carries a header with
        // more than one cookie.
        headers.emplace("Cookie", "other=1; tallwick_desktop=" + token);
        return headers;
    }
    httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
        return client().Get(path.c_str(), with_cookie(std::move(headers)));
    }
    httplib::Result post(const std::string& path, const std::string& body = "{}",
                         const std::string& type = "application/json") {
        return client().Post(path.c_str(), with_cookie(), body, type.c_str());
    }
    static Json json(const httplib::Result& r) { return parse_json(r->body); }
    // A failed ASSERT_TRUE returns only from this helper, not from the calling test.
    void wait_for_idle() { ASSERT_TRUE(app->background().wait_idle(std::chrono::seconds(30))); }
};

}  // namespace tallwick::web
