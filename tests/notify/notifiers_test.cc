/*
 * Tests for WeComNotifier, QQEmailNotifier and the summary text they send. The constructors check
 * the webhook URL, timeout, addresses and auth code before any transport is used, so the tests
 * pass kNoTransport and kNoSender, which throw if they are ever reached. The peer tests start a
 * loopback HTTPS webhook server and an SMTPS peer with a generated certificate. They point the
 * curl transports at these through a host-to-address mapping, so real TLS, HTTP and SMTP exchanges
 * run. Each send failure seen here becomes one fixed message per channel.
 */
#include "notify/notifiers.h"

#include "base/crypto.h"
#include "support/errors.h"
#include "support/temp_dir.h"
#include "support/tls_peers.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace tallwick {
namespace {

using tallwick::testing::SmtpsPeer;
using tallwick::testing::TempDir;
using tallwick::testing::TestCertificate;

// The only key the webhook peer accepts; any other key gets a 403 status.
const std::string kKey = "abc-DEF_123";
const std::string kUrl = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=" + kKey;

using tallwick::testing::error_of;

// For checks that fail before anything is sent.
const HttpTransport kNoTransport = [](const HttpRequest&, std::size_t) -> HttpReply { throw IoError("unused"); };
// Like the transport above, this sender is for checks that must fail before anything is sent.
const SmtpSender kNoSender = [](const SmtpMessage&) { throw IoError("unused"); };

TEST(WebhookUrl, OnlyTheExactWebhookFormPasses) {
    const std::string base = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=";
    // Each is rejected: explicit port, extra query parameter, ";", fragment, user info, another
    // path, plain http, a 129-character key, another host, an empty key, and a space.
    for (const std::string& bad :
         {std::string("https://qyapi.weixin.qq.com:443/cgi-bin/webhook/send?key=a"), base + "a&x=1", base + "a;x",
          base + "a#frag", std::string("https://me@qyapi.weixin.qq.com/cgi-bin/webhook/send?key=a"),
          std::string("https://qyapi.weixin.qq.com/cgi-bin/other?key=a"),
          std::string("http://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=a"), base + std::string(129, 'k'),
          std::string("https://evil.example/cgi-bin/webhook/send?key=a"), base, base + "a b"}) {
        EXPECT_EQ(error_of([&] { WeComNotifier n(bad, {}, kNoTransport); }), "企业微信 Webhook 地址无效") << bad;
    }
    // 64 + 2 + 62 = 128 key characters of letters, "_", "-" and digits are accepted, so 128 is the
    // longest key.
    EXPECT_EQ(error_of([&] { WeComNotifier n(base + std::string(64, 'K') + "_-" + std::string(62, '9'), {}, kNoTransport); }), "");
    // The host is compared without regard to case.
    EXPECT_EQ(error_of([&] { WeComNotifier n("https://QYAPI.weixin.qq.com/cgi-bin/webhook/send?key=a", {}, kNoTransport); }), "");
    // Timeouts of 0 and 61 are both refused.
    EXPECT_EQ(error_of([&] { WeComNotifier n(kUrl, {}, kNoTransport, 0); }), "invalid notification timeout");
    EXPECT_EQ(error_of([&] { WeComNotifier n(kUrl, {}, kNoTransport, 61); }), "invalid notification timeout");
}

TEST(RunSummary, LinesStatusesAndFailureTexts) {
    // The fields after the status are folder count, added, modified, deleted and recognition
    // failures, as the lines show: 2 folders, +1, ~0, -3, 1 failure.
    EXPECT_EQ(run_summary_text(RunSummary{"2025-03-01", "degraded", 2, 1, 0, 3, 1, ""}),
              "岚舟 Agent：已降级完成\n日期：2025-03-01\n扫描目录：2 个\n文件变更：新增 1、修改 0、删除 3\n识别失败：1 项\n"
              "日报已写入 Obsidian");
    // A running status adds a task-not-finished line.
    EXPECT_NE(run_summary_text(RunSummary{"2025-03-01", "running", 0, 0, 0, 0, 0, ""}).find("\n任务尚未完成"), std::string::npos);
    const std::string known = "目录扫描失败，请检查目录是否存在及访问权限。";
    // A known failure text passes only after trimming and with exact wording. One extra space or
    // any other text, such as a traceback with a path, becomes kGenericFailure.
    EXPECT_EQ(normalize_failure_message("  " + known + "\n"), known);
    EXPECT_EQ(normalize_failure_message("目录扫描失败， 请检查目录是否存在及访问权限。"), kGenericFailure);
    EXPECT_EQ(normalize_failure_message("Traceback: /home/x"), kGenericFailure);
    // An impossible date such as 02-30 is refused, not only a malformed one.
    EXPECT_EQ(error_of([] { run_summary_text(RunSummary{"2025-02-30", "success", 0, 0, 0, 0, 0, ""}); }), "invalid report date");
    EXPECT_EQ(error_of([] { run_summary_text(RunSummary{"2025-03-01", "done", 0, 0, 0, 0, 0, ""}); }), "invalid notification status");
    // kMaxCount is the largest allowed count and one more is refused.
    EXPECT_EQ(error_of([] { run_summary_text(RunSummary{"2025-03-01", "success", 0, kMaxCount + 1, 0, 0, 0, ""}); }),
              "notification counts are out of range");
    EXPECT_EQ(error_of([] { run_summary_text(RunSummary{"2025-03-01", "success", kMaxCount, 0, 0, 0, 0, ""}); }), "");
}

// A webhook peer over HTTPS on loopback, answering as the test tells it.
class WebhookPeer {
public:
    // Selects the reply: "redirect", "nonzero", "false", "exact", "oversize", or anything else for
    // a plain success.
    std::string mode = "ok";
    std::vector<std::string> bodies;
    std::vector<std::string> content_types;

    explicit WebhookPeer(const TestCertificate& cert) : server_(cert.cert.c_str(), cert.key.c_str()) {
        server_.Post("/cgi-bin/webhook/send", [this](const httplib::Request& req, httplib::Response& res) {
            bodies.push_back(req.body);
            content_types.push_back(req.get_header_value("Content-Type"));
            // A wrong key sets status 403 but still falls through to the chosen body.
            if (req.get_param_value("key") != kKey) res.status = 403;
            if (mode == "redirect") {
                res.set_redirect("https://qyapi.weixin.qq.com/elsewhere");
            } else if (mode == "nonzero") {
                res.set_content(R"({"errcode": 93000, "errmsg": "invalid webhook url"})", "application/json");
            } else if (mode == "false") {
                res.set_content(R"({"errcode": false})", "application/json");
            } else if (mode == "exact" || mode == "oversize") {
                std::string body = R"({"errcode": 0, "pad": ")";
                // The reply is padded to exactly kMaxResponseBytes for "exact" and one byte over
                // for "oversize": the prefix, then size minus prefix minus 2 'x', then the two
                // closing characters.
                const std::size_t size = mode == "exact" ? kMaxResponseBytes : kMaxResponseBytes + 1;
                body += std::string(size - body.size() - 2, 'x') + "\"}";
                res.set_content(body, "application/json");
            } else {
                res.set_content(R"({"errcode": 0, "errmsg": "ok"})", "application/json");
            }
        });
        // Binds an ephemeral loopback port and listens on its own thread. The constructor then
        // waits until the server runs, so the first request cannot race the startup.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // stop() must come before join(), or the listen loop never returns.
    ~WebhookPeer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
};

class NotifierPeers : public ::testing::Test {
protected:
    TempDir dir;
    // The generated certificate serves both peers and is the CA file the client transports trust.
    TestCertificate cert = tallwick::testing::write_test_certificate(dir.path());
};

TEST_F(NotifierPeers, WebhookPostsTheExactBodyAndChecksTheReply) {
    WebhookPeer peer(cert);
    // The resolve entry maps the webhook host on port 443 to the peer's loopback port, so kUrl
    // stays unchanged yet reaches the peer.
    const TlsPeerOptions tls{cert.cert.string(), "qyapi.weixin.qq.com:443:127.0.0.1:" + std::to_string(peer.port())};
    WeComNotifier notifier(kUrl, {}, curl_http_transport(tls));
    notifier.send_summary(RunSummary{"2025-03-01", "success", 1, 2, 3, 4, 0, ""});
    ASSERT_EQ(peer.bodies.size(), 1u);
    // The body is a compact JSON text message whose content is the summary lines joined with
    // escaped newlines.
    EXPECT_EQ(peer.bodies[0],
              R"({"msgtype":"text","text":{"content":"岚舟 Agent：成功\n日期：2025-03-01\n扫描目录：1 个\n)"
              R"(文件变更：新增 2、修改 3、删除 4\n识别失败：0 项\n日报已写入 Obsidian"}})");
    EXPECT_EQ(peer.content_types[0], "application/json");

    peer.mode = "exact";
    EXPECT_NO_THROW(notifier.send_summary(RunSummary{"2025-03-01", "success", 0, 0, 0, 0, 0, ""}));
    // A nonzero errcode, a reply over the size limit, a redirect and errcode false all fail a
    // summary send with the same message.
    for (const char* mode : {"nonzero", "oversize", "redirect", "false"}) {
        peer.mode = mode;
        EXPECT_EQ(error_of([&] { notifier.send_summary(RunSummary{"2025-03-01", "failed", 0, 0, 0, 0, 0, "x"}); }),
                  "企业微信通知发送失败")
            << mode;
    }
    // Review messages accept any errcode equal to zero, false included.
    peer.mode = "false";
    EXPECT_NO_THROW(notifier.send_review_ready("周复盘", "2025-03-03", "2025-03-09"));
    EXPECT_NE(peer.bodies.back().find("岚舟 Agent：周复盘草稿已生成\\n周期：2025-03-03 至 2025-03-09"), std::string::npos);
    peer.mode = "redirect";
    // A redirect still fails a review message, as NotificationError.
    EXPECT_THROW(notifier.send_review("周复盘", "2025-03-03", "2025-03-09"), NotificationError);

    // Nothing listens: a connection failure is the same fixed error.
    WeComNotifier unreachable(kUrl, {}, curl_http_transport({cert.cert.string(), "qyapi.weixin.qq.com:443:127.0.0.1:1"}));
    // The resolve entry points at port 1, where nothing listens.
    EXPECT_EQ(error_of([&] { unreachable.send_summary(RunSummary{"2025-03-01", "success", 0, 0, 0, 0, 0, ""}); }), "企业微信通知发送失败");
}

TEST_F(NotifierPeers, MailIsSentOverImplicitTls) {
    SmtpsPeer peer(cert);
    // The SMTP host and port point at the loopback peer.
    const NotificationEndpoints endpoints{"qyapi.weixin.qq.com", "localhost", peer.port(), "qq.com"};
    QQEmailNotifier notifier("Me@QQ.COM", "auth-code", "", endpoints, curl_smtp_sender({cert.cert.string(), ""}));
    notifier.send_summary(RunSummary{"2025-03-01", "failed", 1, 0, 0, 0, 0, "日报生成失败，已保留本次扫描结果。"});
    const auto mails = peer.mails();
    ASSERT_EQ(mails.size(), 1u);
    // The PLAIN credentials are NUL, address, NUL, code: 1 + 9 + 1 + 9 = 20 bytes. The length is
    // given explicitly because the literal holds NULs, and the address keeps its original case.
    EXPECT_EQ(mails[0].credentials, std::string("\0Me@QQ.COM\0auth-code", 20));
    EXPECT_EQ(mails[0].from.rfind("<Me@QQ.COM>", 0), 0u);
    // With an empty recipient, the mail goes to the sender.
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"<Me@QQ.COM>"});
    // The subject is sent as a base64 UTF-8 encoded word.
    EXPECT_NE(mails[0].data.find("Subject: =?utf-8?B?" + crypto::base64_encode("岚舟 Agent 日报 · 2025-03-01 · 执行失败") + "?="),
              std::string::npos);
    // The body starts after the first blank line. It is base64 wrapped over lines, so line breaks
    // are removed before decoding, and the decoded text uses CRLF line ends.
    const std::size_t body_start = mails[0].data.find("\r\n\r\n") + 4;
    std::string encoded;
    for (char c : mails[0].data.substr(body_start)) {
        if (c != '\r' && c != '\n') encoded += c;
    }
    EXPECT_EQ(*crypto::base64_decode(encoded),
              "岚舟 Agent：执行失败\r\n日期：2025-03-01\r\n扫描目录：1 个\r\n文件变更：新增 0、修改 0、删除 0\r\n"
              "识别失败：0 项\r\n日报生成失败，已保留本次扫描结果。");

    // The peer built with false makes the send fail.
    SmtpsPeer refusing(cert, false);
    QQEmailNotifier rejected("me@qq.com", "wrong", "boss@example.com",
                             NotificationEndpoints{"", "localhost", refusing.port(), "qq.com"},
                             curl_smtp_sender({cert.cert.string(), ""}));
    EXPECT_EQ(error_of([&] { rejected.send_review("周复盘", "2025-03-03", "2025-03-09"); }), "QQ 邮箱通知发送失败");
}

TEST(MailSettings, AddressesAndCodesAreChecked) {
    // Senders must be QQ addresses, every address must be well formed, and the auth code must be
    // non-blank with at most 256 characters (257 fails, 256 passes).
    EXPECT_EQ(error_of([] { QQEmailNotifier n("me@example.com", "code", "", {}, kNoSender); }), "sender must be a QQ email address");
    EXPECT_EQ(error_of([] { QQEmailNotifier n("not an address", "code", "", {}, kNoSender); }), "email address is invalid");
    EXPECT_EQ(error_of([] { QQEmailNotifier n("me@qq.com", "code", "bad recipient", {}, kNoSender); }), "email address is invalid");
    EXPECT_EQ(error_of([] { QQEmailNotifier n("me@qq.com", "   ", "", {}, kNoSender); }), "QQ email auth code is invalid");
    EXPECT_EQ(error_of([] { QQEmailNotifier n("me@qq.com", std::string(257, 'c'), "", {}, kNoSender); }), "QQ email auth code is invalid");
    EXPECT_EQ(error_of([] { QQEmailNotifier n("me@qq.com", std::string(256, 'c'), "", {}, kNoSender); }), "");
}

}  // namespace
}  // namespace tallwick
