/*
 * Builds the text of run and review notifications and delivers it either as a JSON text message
 * posted to a group-robot webhook or as a base64-encoded plain-text mail handed to an SMTP sender.
 * Both notifiers check their settings in the constructor, so bad configuration surfaces when a
 * notifier is built. Every delivery failure is rethrown as a NotificationError with a fixed
 * message. Run summaries go through run_summary_text, which validates date, status and counts and
 * swaps any failure text outside the listed stage messages for a generic one.
 */
#include "notify/notifiers.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/time.h"
#include "model/run_vocabulary.h"

#include <cmath>
#include <ctime>

namespace tallwick {
namespace {

// The only failure texts passed on to the user; the generic message is the last entry, so it also
// passes through unchanged.
const char* const kAllowedFailureMessages[] = {
    "目录扫描失败，请检查目录是否存在及访问权限。", "日报生成失败，已保留本次扫描结果。",
    "本地日报写入失败，请检查报告目录、磁盘空间和权限。", "日报已写入，但部分扫描基线尚未更新。", kGenericFailure};

// Rejects NaN, infinity, zero, negatives and anything above 60 seconds; 0.5 passes, 61 throws.
void check_timeout(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > 60) throw ValueError("invalid notification timeout");
}

// The webhook URL must be exactly https://HOST/cgi-bin/webhook/send?key=KEY.
void check_webhook_url(const std::string& url, const std::string& host) {
    static const Regex shape(
        R"((?<scheme>[A-Za-z][A-Za-z0-9+.-]*)://(?<authority>[^/?#]*)(?<path>[^?#]*)(?:\?(?<query>[^#]*))?(?<fragment>#.*)?)",
        Regex::kDotAll);
    static const Regex key(R"([A-Za-z0-9_-]{1,128})");
    const auto m = shape.full_match(url);
    if (!m || m->group("scheme") != "https" || m->matched("fragment")) throw ValueError(kWeComInvalidUrl);
    const std::string authority(m->group("authority"));
    // Rejecting '@' and ':' rules out user credentials and an explicit port, so even ":443" after
    // the right host is refused.
    if (authority.find('@') != std::string::npos || authority.find(':') != std::string::npos) {
        throw ValueError(kWeComInvalidUrl);
    }
    // The host compares without regard to case, but the path must match exactly;
    // "/cgi-bin/webhook/send/" with a trailing slash fails.
    if (text::to_lower(authority) != text::to_lower(host) || m->group("path") != "/cgi-bin/webhook/send") {
        throw ValueError(kWeComInvalidUrl);
    }
    const std::string query(m->group("query"));
    // The query must be one key parameter: "key=abc_1" passes, while "key=abc&x=1", "x=1" or
    // "key=" fail; the key is 1 to 128 letters, digits, '_' or '-'.
    if (!m->matched("query") || query.find('&') != std::string::npos || query.find(';') != std::string::npos ||
        !query.starts_with("key=") || !key.matches(std::string_view(query).substr(4))) {
        throw ValueError(kWeComInvalidUrl);
    }
}

bool is_email_address(const std::string& address) {
    // A loose shape check: local-part characters, one '@', then letters, digits, dots and hyphens;
    // no dot is required in the domain.
    static const Regex pattern(R"([A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9.-]+)");
    return pattern.matches(address);
}

std::string rfc2822_date() {
    char buffer[64];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // Uses UTC with a fixed +0000 offset, so the Date header does not depend on the local time
    // zone.
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buffer;
}

std::string review_period(const std::string& start, const std::string& end) { return "周期：" + start + " 至 " + end; }

}  // namespace

std::string normalize_failure_message(const std::string& error_message) {
    const std::string collapsed = text::collapse_whitespace(error_message);
    for (const char* allowed : kAllowedFailureMessages) {
        // Whitespace is collapsed before comparing, so an allowed message with extra spaces or
        // line breaks still matches.
        if (collapsed == allowed) return text::cut(collapsed, 200);
    }
    return kGenericFailure;
}

std::string run_summary_text(const RunSummary& summary) {
    const RunSummary& s = summary;
    if (!parse_date(s.report_date)) throw ValueError("invalid report date");
    const auto parsed = parse_run_status(s.status);
    if (!parsed) throw ValueError("invalid notification status");
    // Each count must lie in 0..kMaxCount inclusive; a negative count or one above a billion
    // throws before any text is built.
    for (std::int64_t count : {s.folder_count, s.added, s.modified, s.deleted, s.pending_count}) {
        if (count < 0 || count > kMaxCount) throw ValueError("notification counts are out of range");
    }
    std::string outcome;
    // Success and degraded report the write, failed and recovery_required show the normalised
    // error, pending and running say the task is unfinished.
    if (is_completed(*parsed)) {
        outcome = "日报已写入 Obsidian";
    } else if (is_stopped(*parsed)) {
        outcome = normalize_failure_message(s.error_message);
    } else {
        outcome = "任务尚未完成";
    }
    return "岚舟 Agent：" + std::string(status_label(*parsed)) + "\n日期：" + s.report_date + "\n扫描目录：" +
           std::to_string(s.folder_count) + " 个\n文件变更：新增 " + std::to_string(s.added) + "、修改 " +
           std::to_string(s.modified) + "、删除 " + std::to_string(s.deleted) + "\n识别失败：" +
           std::to_string(s.pending_count) + " 项\n" + outcome;
}

WeComNotifier::WeComNotifier(const std::string& webhook_url, NotificationEndpoints endpoints, HttpTransport transport,
                             double timeout_seconds)
    : url_(webhook_url), transport_(std::move(transport)), timeout_(timeout_seconds) {
    check_webhook_url(webhook_url, endpoints.wecom_host);
    check_timeout(timeout_seconds);
    if (!transport_) throw ValueError("webhook notifier needs a transport");
}

void WeComNotifier::post(const std::string& content, bool strict_reply) {
    Json body = Json::object();
    body["msgtype"] = "text";
    body["text"] = {{"content", content}};
    const std::string payload = dump(body, JsonFormat::compact());
    // Only summaries (strict_reply) get this size limit and the strict reply checks below; review
    // messages skip both.
    if (strict_reply && payload.size() > kMaxPayloadBytes) throw ValueError("notification payload is too large");
    try {
        const HttpReply reply =
            transport_(HttpRequest{url_, payload, {"Content-Type: application/json"}, timeout_}, kMaxResponseBytes + 1);
        // Redirects are refused, so anything but a 2xx answer is a failed delivery.
        if (reply.status < 200 || reply.status > 299) throw NotificationError(kWeComFailure);
        if (strict_reply && (reply.truncated || reply.body.size() > kMaxResponseBytes)) {
            throw NotificationError(kWeComFailure);
        }
        const Json parsed = parse_json(reply.body);
        const Json& code = member(parsed, "errcode");
        // Strict replies need an integer errcode of 0; lenient ones also accept 0.0 or false, so
        // {"errcode":false} passes only for reviews. A missing errcode fails both.
        const bool ok = strict_reply ? (is_integer(code) && code.get<std::int64_t>() == 0)
                                     : (code.is_number() && code.get<double>() == 0) ||
                                           (code.is_boolean() && !code.get<bool>());
        if (!parsed.is_object() || !ok) throw NotificationError(kWeComFailure);
    } catch (...) {
        throw NotificationError(kWeComFailure);
    }
}

void WeComNotifier::send_summary(const RunSummary& summary) {
    post(run_summary_text(summary), true);
}

void WeComNotifier::send_review(const std::string& label, const std::string& period_start,
                                const std::string& period_end) {
    post("岚舟 Agent：" + label + "已完成\n" + review_period(period_start, period_end) + "\n复盘已写入 Obsidian", false);
}

void WeComNotifier::send_review_ready(const std::string& label, const std::string& period_start,
                                      const std::string& period_end) {
    post("岚舟 Agent：" + label + "草稿已生成\n" + review_period(period_start, period_end) +
             "\n请打开本地网页回答 AI 的复盘问题",
         false);
}

QQEmailNotifier::QQEmailNotifier(const std::string& email_address, const std::string& auth_code,
                                 const std::string& recipient, NotificationEndpoints endpoints, SmtpSender sender,
                                 double timeout_seconds)
    : from_(email_address),
      to_(recipient.empty() ? email_address : recipient),
      auth_code_(auth_code),
      endpoints_(std::move(endpoints)),
      sender_(std::move(sender)),
      timeout_(timeout_seconds) {
    if (!is_email_address(email_address)) throw ValueError("email address is invalid");
    const std::string domain = "@" + text::to_lower(endpoints_.mail_domain);
    const std::string lowered = text::to_lower(email_address);
    if (!lowered.ends_with(domain)) {
        throw ValueError("sender must be a QQ email address");
    }
    if (!is_email_address(to_)) throw ValueError("email address is invalid");
    // The code needs non-whitespace content and at most 256 characters as text::length counts
    // them.
    if (text::strip(auth_code).empty() || text::length(auth_code) > 256) throw ValueError("QQ email auth code is invalid");
    check_timeout(timeout_seconds);
    if (!sender_) throw ValueError("mail notifier needs a sender");
}

std::string compose_mail(const std::string& from, const std::string& to, const std::string& subject,
                         const std::string& body) {
    std::string crlf_body;
    // Turns each line feed into CRLF before encoding, since mail body lines end in CRLF.
    for (char c : body) {
        if (c == '\n') crlf_body += '\r';
        crlf_body += c;
    }
    const std::string encoded = crypto::base64_encode(crlf_body);
    std::string message = "Date: " + rfc2822_date() + "\r\nFrom: " + from + "\r\nTo: " + to +
                          "\r\nSubject: =?utf-8?B?" + crypto::base64_encode(subject) +
                          "?=\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\n";
    // Encoded body lines hold at most 76 characters, each ended with CRLF; a 100-character
    // encoding becomes lines of 76 and 24.
    for (std::size_t i = 0; i < encoded.size(); i += 76) message += encoded.substr(i, 76) + "\r\n";
    return message;
}

void QQEmailNotifier::send_mail(const std::string& subject, const std::string& body) {
    try {
        sender_(SmtpMessage{endpoints_.smtp_host, endpoints_.smtp_port, from_, auth_code_, from_, {to_},
                            compose_mail(from_, to_, subject, body), timeout_});
    } catch (...) {
        throw NotificationError(kMailFailure);
    }
}

void QQEmailNotifier::send_summary(const RunSummary& summary) {
    // The body is built first, so an invalid summary throws ValueError rather than a mail failure,
    // and status_label cannot throw afterwards because run_summary_text already accepted the
    // status.
    const std::string body = run_summary_text(summary);
    send_mail("岚舟 Agent 日报 · " + summary.report_date + " · " + std::string(status_label(summary.status)), body);
}

void QQEmailNotifier::send_review(const std::string& label, const std::string& period_start,
                                  const std::string& period_end) {
    send_mail("岚舟 Agent " + label + " · " + period_end,
              label + "已完成\n" + review_period(period_start, period_end) + "\n复盘已写入 Obsidian。");
}

void QQEmailNotifier::send_review_ready(const std::string& label, const std::string& period_start,
                                        const std::string& period_end) {
    send_mail("岚舟 Agent " + label + "草稿待回答 · " + period_end,
              label + "草稿已生成\n" + review_period(period_start, period_end) + "\n请打开 Tallwick 网页回答 AI 的复盘问题。");
}

}  // namespace tallwick
