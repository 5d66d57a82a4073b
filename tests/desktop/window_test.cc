// The window's pieces that need no display: the bootstrap-URL rule, the local server's life, the
// folder bridge over a facility that answers as told, and the public upgrade messages.

#include "base/errors.h"
#include "desktop/desktop_app.h"
#include "desktop/local_server.h"
#include "desktop/tallwick_window.h"
#include "support/errors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace tallwick {
namespace {

using testing::error_of;
using testing::TempDir;

TEST(BootstrapUrl, OnlyTheLoopbackBootstrapAddressOpensTheWindow) {
    const std::string token = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    struct Case {
        std::string url;
        bool accepted;
    };
    for (const Case& c : std::vector<Case>{
             {"http://127.0.0.1:8765/_desktop/bootstrap/" + token, true},
             {"HTTP://127.0.0.1:1/_desktop/bootstrap/x", true},
             {"http://localhost:8765/_desktop/bootstrap/" + token, false},
             {"https://127.0.0.1:8765/_desktop/bootstrap/" + token, false},
             {"http://127.0.0.1/_desktop/bootstrap/" + token, false},
             {"http://127.0.0.1:0/_desktop/bootstrap/" + token, false},
             {"http://127.0.0.1:65536/_desktop/bootstrap/" + token, false},
             {"http://127.0.0.1:99999999999999/_desktop/bootstrap/" + token, false},
             {"http://127.0.0.1:port/_desktop/bootstrap/" + token, false},
             {"http://me:pw@127.0.0.1:8765/_desktop/bootstrap/" + token, false},
             {"http://127.0.0.1:8765/_desktop/bootstrap/" + token + "?x=1", false},
             {"http://127.0.0.1:8765/_desktop/bootstrap/" + token + "#top", false},
             {"http://127.0.0.1:8765/_desktop/bootstrap/", false},
             {"http://127.0.0.1:8765/_desktop/bootstrap/a/b", false},
             {"http://127.0.0.1:8765/", false},
         }) {
        EXPECT_EQ(is_bootstrap_url(c.url), c.accepted) << c.url;
    }
}

// A facility without a display: records the window it was asked for and answers every folder
// dialog with `chosen`.
class FakeFacility : public WebViewFacility {
public:
    std::optional<std::filesystem::path> chosen;
    std::vector<WindowSpec> windows;
    BridgeHandler bridge;

    // Keeps only the last bridge handler, which is the one `call` reaches.
    void create_window(const WindowSpec& spec, BridgeHandler handler) override {
        windows.push_back(spec);
        bridge = std::move(handler);
    }
    // Answers at once with `chosen`; an empty optional stands for a dismissed dialog.
    void choose_folder(const std::string&, std::function<void(std::optional<std::filesystem::path>)> done) override {
        done(chosen);
    }
    void run() override {}
    void present() override {}
    void close() override {}

    // The page calls `method`; returns what it would see: the value, or "rejected: <code>".
    Json call(const std::string& method) {
        // Stays "no answer" if the handler neither resolves nor rejects before returning. Both
        // callbacks hold `answer` by reference, so they are valid only during the call.
        Json answer = "no answer";
        bridge(BridgeCall{method, [&](const Json& value) { answer = value; },
                          [&](const std::string& code) { answer = "rejected: " + code; }});
        return answer;
    }
};

TEST(TallwickWindow, TheBridgeAnswersWithTheChosenFolderOrAGrant) {
    TempDir dir;
    FakeFacility facility;
    auto registry = std::make_shared<ExportDestinationRegistry>();
    // A non-loopback host is refused with this message, and no window is created.
    EXPECT_EQ(error_of([&] { create_tallwick_window(facility, "http://localhost:1/_desktop/bootstrap/t", registry); }),
              "initial Tallwick window URL must be a loopback bootstrap URL");
    EXPECT_TRUE(facility.windows.empty());

    const auto picker = create_tallwick_window(facility, "http://127.0.0.1:4321/_desktop/bootstrap/token", registry);
    ASSERT_EQ(facility.windows.size(), 1u);
    const WindowSpec& spec = facility.windows[0];
    EXPECT_EQ(spec.title, "Tallwick");
    // The allowed origin is the bootstrap URL's scheme, host and port, with the path dropped.
    EXPECT_EQ(spec.allowed_origin, "http://127.0.0.1:4321");
    EXPECT_EQ(std::vector<int>({spec.width, spec.height, spec.min_width, spec.min_height}),
              std::vector<int>({1280, 820, 1024, 680}));

    // A dismissed dialog answers "" for a plain folder and an empty object for an export folder.
    EXPECT_EQ(facility.call("choose_folder"), "");  // dismissed
    EXPECT_EQ(facility.call("choose_export_folder"), Json::object());
    std::filesystem::create_directories(dir / "工作");
    facility.chosen = dir / "工作";
    // The plain folder comes back as chosen, while the export grant carries the canonical path and
    // an id that the registry trades back for that path.
    EXPECT_EQ(facility.call("choose_folder"), (dir / "工作").string());
    const Json grant = facility.call("choose_export_folder");
    EXPECT_EQ(grant["display_path"], std::filesystem::canonical(dir / "工作").string());
    EXPECT_EQ(registry->consume(grant["destination_id"]), std::filesystem::canonical(dir / "工作"));
    // A folder that does not exist is refused as "destination_invalid", and a method the bridge
    // does not know as "unknown_method".
    facility.chosen = dir / "gone";
    EXPECT_EQ(facility.call("choose_export_folder"), "rejected: destination_invalid");
    EXPECT_EQ(facility.call("format_disk"), "rejected: unknown_method");
}

TEST(LocalServer, ServesOnLoopbackWithAFreshTokenAndStartsOnce) {
    TempDir dir;
    // The configuration file does not exist, so the services are built from `load_config`'s
    // defaults.
    auto services = build_services(dir / "root", load_config(dir / "none.yaml", Environment{}));
    web::WebApplication app(services, web::WebAppOptions{});
    LocalServer never_started(app);
    // Stopping a server that never started reports success.
    EXPECT_TRUE(never_started.stop());  // nothing to stop

    LocalServer server(app);
    const std::string url = server.start();
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:"));
    EXPECT_EQ(error_of([&] { server.start(); }), "local server has already been started");
    // The token is the last path segment of the bootstrap URL and must be 43 characters long.
    const std::string token = server.bootstrap_url().substr(server.bootstrap_url().rfind('/') + 1);
    EXPECT_EQ(token.size(), 43u);
    EXPECT_TRUE(is_bootstrap_url(server.bootstrap_url()));
    // A second server over the same app must hold a different token. The 20 counts the characters
    // of "/_desktop/bootstrap/".
    EXPECT_NE(token, LocalServer(app).bootstrap_url().substr(url.size() + 20));

    httplib::Client client(url);
    // The health route answers without a session, while the API refuses a client that never
    // visited the bootstrap URL.
    EXPECT_EQ(client.Get("/health")->status, 200);
    EXPECT_EQ(client.Get("/api/status")->status, 403);
    EXPECT_TRUE(server.stop());
    // After `stop`, a request gets no response, so the result tests false.
    EXPECT_FALSE(client.Get("/health"));
}

TEST(UpgradeMessages, OnlyThreeTextsReachThePerson) {
    // Restore failure and downgrade each have their own text. Every other code shown shares the
    // single restored-data message.
    EXPECT_EQ(public_upgrade_message("upgrade_restore_failed"), "升级未完成，自动恢复失败；升级备份已保留，请联系支持。");
    EXPECT_EQ(public_upgrade_message("upgrade_downgrade_blocked"), "当前数据由更新版本创建，请安装最新版 Tallwick。");
    for (const char* code : {"upgrade_in_progress", "upgrade_healthcheck_failed", "upgrade_copy_failed"}) {
        EXPECT_EQ(public_upgrade_message(code), "升级未完成，原数据已恢复；请继续使用旧版或联系支持。") << code;
    }
}

}  // namespace
}  // namespace tallwick
