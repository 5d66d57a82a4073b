/*
 * Sends HTTP POST requests and SMTPS mail through libcurl, building a fresh easy handle on each
 * call of the returned callables. Both paths call global_init first and hand the request's buffers
 * to curl through the Sink and Source adapters. They then apply the shared TLS peer options and
 * run one blocking transfer. Handles and the header, recipient and connect-to lists are freed by
 * their unique_ptr deleters whether the call returns or throws. HTTP replies are capped at
 * max_body_bytes and marked truncated rather than failing.
 */
#include "platform/http_transport.h"

#include <curl/curl.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tallwick {
namespace {

// Runs curl_global_init once per process, even when several threads make their first request at
// the same time.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
    std::string* body;
    std::size_t limit;
    bool truncated = false;
};

// Write callback that appends chunks until the body reaches limit. With limit 100, 90 bytes held
// and a 30-byte chunk, room is 10, so 10 bytes are kept and truncated is set. Returning 0 then
// makes libcurl end the transfer with CURLE_WRITE_ERROR.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    const std::size_t room = sink->limit - sink->body->size();
    if (n > room) {
        sink->body->append(data, room);
        sink->truncated = true;
        return 0;  // stop reading: the reply is already too long
    }
    sink->body->append(data, n);
    return n;
}

struct Source {
    std::string_view rest;
};

// Read callback for the SMTP upload: it copies up to the buffer size from the remaining view and
// advances the view. Once rest is empty it returns 0, which libcurl takes as the end of the
// message.
std::size_t feed(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* source = static_cast<Source*>(user);
    const std::size_t n = std::min(size * count, source->rest.size());
    std::copy_n(source->rest.data(), n, buffer);
    source->rest.remove_prefix(n);
    return n;
}

// Rounds up so a fraction of a millisecond is not lost: 0.0015 s gives 2 ms. A zero timeout gives
// 0, which libcurl treats as no time limit.
long to_millis(double seconds) { return static_cast<long>(std::ceil(seconds * 1000.0)); }

// The connect-to list is stored in the caller's holder because libcurl uses it during the
// transfer, so it must outlive curl_easy_perform.
void apply_peer_options(CURL* curl, const TlsPeerOptions& options, std::unique_ptr<curl_slist, ListDeleter>& connect) {
    if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
    if (!options.connect_to.empty()) {
        connect.reset(curl_slist_append(nullptr, options.connect_to.c_str()));
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect.get());
    }
}

}  // namespace

HttpTransport curl_http_transport(TlsPeerOptions options) {
    return [options](const HttpRequest& request, std::size_t max_body_bytes) {
        global_init();
        std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
        if (!curl) throw TransportError("curl unavailable");
        std::unique_ptr<curl_slist, ListDeleter> headers;
        // curl_slist_append returns the list head, so the old head is released into the call and
        // the result is taken back into ownership.
        for (const std::string& h : request.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
        std::unique_ptr<curl_slist, ListDeleter> connect;
        HttpReply reply;
        Sink sink{&reply.body, max_body_bytes};
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        // Redirects are not followed and only http and https URLs are accepted, so a request goes
        // only to the URL it names.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, to_millis(request.timeout_seconds));
        // Keeps libcurl from using signals for its timeouts, so transfers on several threads do
        // not interfere with each other.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        apply_peer_options(c, options, connect);
        const CURLcode rc = curl_easy_perform(c);
        reply.truncated = sink.truncated;
        // A write error caused by the body cap is the expected end of a truncated reply, so the
        // reply is returned instead of thrown.
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) throw TransportError("request failed");
        // The status comes from the part of the reply already received, so a truncated reply still
        // carries its HTTP code.
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
        return reply;
    };
}

SmtpSender curl_smtp_sender(TlsPeerOptions options) {
    return [options](const SmtpMessage& message) {
        global_init();
        std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
        if (!curl) throw TransportError("curl unavailable");
        CURL* c = curl.get();
        // An smtps URL uses TLS from the start of the connection on the given port.
        const std::string url = "smtps://" + message.host + ":" + std::to_string(message.port);
        std::unique_ptr<curl_slist, ListDeleter> recipients;
        for (const std::string& r : message.recipients) recipients.reset(curl_slist_append(recipients.release(), r.c_str()));
        std::unique_ptr<curl_slist, ListDeleter> connect;
        Source source{message.data};
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtps");
        curl_easy_setopt(c, CURLOPT_USERNAME, message.username.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, message.password.c_str());
        // The sender address is sent inside angle brackets, while recipients are passed exactly as
        // given.
        curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + message.from + ">").c_str());
        curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
        curl_easy_setopt(c, CURLOPT_READFUNCTION, &feed);
        curl_easy_setopt(c, CURLOPT_READDATA, &source);
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, to_millis(message.timeout_seconds));
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        apply_peer_options(c, options, connect);
        if (curl_easy_perform(c) != CURLE_OK) throw TransportError("mail delivery failed");
    };
}

}  // namespace tallwick
