#pragma once

// The HTTP client behind the group-robot notifier: one POST with a time-out, redirects never
// followed, the reply read only up to a bound.

#include "base/errors.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tallwick {

// The request did not complete: no connection, a time-out, a TLS failure. Its text names no host
// and no part of the request.
class TransportError : public IoError {
public:
    using IoError::IoError;
};

struct HttpRequest {
    std::string url;
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    double timeout_seconds = 10;
};

struct HttpReply {
    long status = 0;
    std::string body;       // at most the bound given to the transport
    bool truncated = false;  // more than the bound arrived
};

// Sends a request and returns the reply; throws on any transport failure (connection, time-out,
// TLS). `max_body_bytes` bounds what is kept of the reply.
using HttpTransport = std::function<HttpReply(const HttpRequest&, std::size_t max_body_bytes)>;

// TLS and routing overrides for talking to loopback peers in tests; the defaults are the system's.
struct TlsPeerOptions {
    std::string ca_file;     // trust this certificate authority instead of the system store
    std::string connect_to;  // curl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"
};

// libcurl-backed transport; a redirect answer is returned as is, never followed.
HttpTransport curl_http_transport(TlsPeerOptions options = {});

// One mail over SMTP with TLS from the first byte.
struct SmtpMessage {
    std::string host;
    int port = 465;
    std::string username;
    std::string password;
    std::string from;
    std::vector<std::string> recipients;
    std::string data;  // the whole RFC 5322 message, CRLF line ends
    double timeout_seconds = 10;
};

using SmtpSender = std::function<void(const SmtpMessage&)>;

// libcurl-backed smtps:// sender; throws on any failure.
SmtpSender curl_smtp_sender(TlsPeerOptions options = {});

}  // namespace tallwick
