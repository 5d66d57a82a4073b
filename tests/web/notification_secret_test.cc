// The mail channel's authorisation code saved sealed from the settings: tested against a real
// implicit-TLS SMTP peer before it is kept, and used by a later wiring that has no environment
// (as a run started by the daily timer has none).

#include "support/tls_peers.h"
#include "web/web_fixture.h"

#include <gtest/gtest.h>

namespace tallwick::web {
namespace {

using tallwick::testing::SmtpsPeer;

class NotificationSecretTest : public ::testing::Test {
protected:
    TempDir dir;
    tallwick::testing::TestCertificate cert = tallwick::testing::write_test_certificate(dir.path());
    SmtpsPeer peer{cert};
    SmtpsPeer refusing{cert, false};

    NotificationSecretTest() {
        ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);  // this test's own sealing key
    }

    Config config(int port, const std::string& code) {
        dir.write("config.yaml", "notification:\n  qq_email_enabled: true\n  qq_email_address: me@qq.com\n"
                                 "  qq_smtp_host: localhost\n  qq_smtp_port: " + std::to_string(port) + "\n");
        return load_config(dir / "config.yaml", code.empty() ? Environment{} : Environment{{"QQ_EMAIL_AUTH_CODE", code}});
    }
    WiringOptions tls() const { return WiringOptions{{cert.cert.string(), ""}}; }

    // Serves `services` and answers one request.
    httplib::Result call(const std::shared_ptr<WebServices>& services, const std::string& method,
                         const std::string& path, const std::string& body = "") {
        WebApplication app(services, WebAppOptions{});
        const int port = app.server().bind_to_any_port("127.0.0.1");
        app.set_port(port);
        app.attach_session("token-0123456789");
        std::thread thread([&] { app.server().listen_after_bind(); });
        while (!app.server().is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        httplib::Client client("127.0.0.1", port);
        const httplib::Headers cookie{{"Cookie", "tallwick_desktop=token-0123456789"}};
        httplib::Result result = method == "GET"   ? client.Get(path.c_str(), cookie)
                                 : method == "PUT" ? client.Put(path.c_str(), cookie, body, "application/json")
                                                   : client.Post(path.c_str(), cookie, body, "application/json");
        app.server().stop();
        thread.join();
        return result;
    }
};

TEST_F(NotificationSecretTest, ASavedCodeIsTestedFirstAndServesRunsWithoutTheEnvironment) {
    // A code that the server refuses is not kept, after exactly one attempt.
    auto refused = build_services(dir / "root", config(refusing.port(), "env-code"), tls());
    const auto failed = call(refused, "PUT", "/api/notification/secret", R"({"secret": "saved-code"})");
    EXPECT_EQ(failed->status, 502);
    EXPECT_EQ(parse_json(failed->body)["code"], "notification_test_failed");
    EXPECT_EQ(refused->agent.notification_secrets->load("qq_email_auth_code"), "");

    auto services = build_services(dir / "root", config(peer.port(), "env-code"), tls());
    EXPECT_EQ(parse_json(call(services, "GET", "/api/notification/secret")->body)["source"], "environment");
    const auto saved = call(services, "PUT", "/api/notification/secret", R"({"secret": " saved-code "})");
    ASSERT_EQ(saved->status, 200) << saved->body;
    const Json status = parse_json(saved->body);
    EXPECT_EQ(status["source"], "environment");  // the environment still wins here
    EXPECT_TRUE(status["saved"].get<bool>());
    EXPECT_EQ(status["masked"].get<std::string>().find("env-code"), std::string::npos);
    ASSERT_EQ(peer.mails().size(), 1u);  // the test mail, sent with the new code
    EXPECT_EQ(peer.mails()[0].credentials, std::string("\0me@qq.com\0saved-code", 21));
    EXPECT_EQ(fs::read_file(dir / "root" / ".daily-report" / "notification-secrets.json").find("saved-code"),
              std::string::npos);

    // A run started without the environment (the daily timer) wires with the saved code.
    auto scheduled = build_services(dir / "root", config(peer.port(), ""), tls());
    scheduled->agent.notifier->send_summary(RunSummary{"2026-12-15", "success", 1, 0, 0, 0, 0, ""});
    ASSERT_EQ(peer.mails().size(), 2u);
    EXPECT_EQ(peer.mails()[1].credentials, std::string("\0me@qq.com\0saved-code", 21));
    EXPECT_EQ(parse_json(call(scheduled, "GET", "/api/notification/secret")->body)["source"], "saved");

    EXPECT_EQ(call(scheduled, "PUT", "/api/notification/secret", R"({"secret": "  "})")->status, 400);
    EXPECT_EQ(call(scheduled, "PUT", "/api/notification/secret", R"({"secret": "x", "y": 1})")->status, 400);
}

}  // namespace
}  // namespace tallwick::web
