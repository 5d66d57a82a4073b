#pragma once

// The group-robot webhook and mail notifiers. Every delivery failure is a NotificationError with
// one fixed Chinese message and no cause, so neither the webhook key, nor the mail authorisation
// code, nor a server reply can reach a log, a stored record or the user through it.

#include "base/errors.h"
#include "platform/http_transport.h"
#include "notify/notifier.h"

#include <string>

namespace tallwick {

class NotificationError : public Error {
public:
    using Error::Error;
};

inline constexpr std::size_t kMaxPayloadBytes = 4096;
inline constexpr std::size_t kMaxResponseBytes = 16384;
inline constexpr std::int64_t kMaxCount = 1'000'000'000;
inline constexpr double kDefaultNotificationTimeout = 10;

inline constexpr const char* kWeComFailure = "企业微信通知发送失败";
inline constexpr const char* kWeComInvalidUrl = "企业微信 Webhook 地址无效";
inline constexpr const char* kMailFailure = "QQ 邮箱通知发送失败";
inline constexpr const char* kGenericFailure = "任务执行失败，请在运行记录中查看详情。";

// The fixed service addresses; the configuration may point them elsewhere.
struct NotificationEndpoints {
    std::string wecom_host = "qyapi.weixin.qq.com";
    std::string smtp_host = "smtp.qq.com";
    int smtp_port = 465;
    std::string mail_domain = "qq.com";
};

// The six lines of a run summary (validated: date, status, counts), without a trailing line feed.
std::string run_summary_text(const RunSummary& summary);

// An error text shown to the user only when it is one of the stage failure messages.
std::string normalize_failure_message(const std::string& error_message);

class WeComNotifier final : public Notifier {
public:
    // Throws ValueError for a URL outside the webhook's exact form or a bad time-out.
    WeComNotifier(const std::string& webhook_url, NotificationEndpoints endpoints, HttpTransport transport,
                  double timeout_seconds = kDefaultNotificationTimeout);

    void send_summary(const RunSummary& summary) override;
    void send_review(const std::string& label, const std::string& period_start, const std::string& period_end) override;
    void send_review_ready(const std::string& label, const std::string& period_start,
                           const std::string& period_end) override;

private:
    void post(const std::string& content, bool strict_reply);

    std::string url_;
    HttpTransport transport_;
    double timeout_;
};

class QQEmailNotifier final : public Notifier {
public:
    // An empty recipient sends to the sender. Throws ValueError for bad addresses, code or time-out.
    QQEmailNotifier(const std::string& email_address, const std::string& auth_code, const std::string& recipient,
                    NotificationEndpoints endpoints, SmtpSender sender,
                    double timeout_seconds = kDefaultNotificationTimeout);

    void send_summary(const RunSummary& summary) override;
    void send_review(const std::string& label, const std::string& period_start, const std::string& period_end) override;
    void send_review_ready(const std::string& label, const std::string& period_start,
                           const std::string& period_end) override;

private:
    void send_mail(const std::string& subject, const std::string& body);

    std::string from_;
    std::string to_;
    std::string auth_code_;
    NotificationEndpoints endpoints_;
    SmtpSender sender_;
    double timeout_;
};

// A plain-text UTF-8 message with an encoded subject, ready for SMTP (CRLF line ends).
std::string compose_mail(const std::string& from, const std::string& to, const std::string& subject,
                         const std::string& body);

}  // namespace tallwick
