#pragma once

// An OpenAI-compatible chat-completions peer on loopback: it answers each request with the
// content its handler returns and records every request it received.

#include "base/json.h"
#include "support/tls_peers.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tallwick::testing {

struct ChatRequest {
    std::string authorization;
    std::string raw_body;
    Json body;
    std::string system_prompt() const;
    Json user_input() const;  // the user message's content parsed as JSON
};

class FakeChatServer {
public:
    // The handler returns the message content, or nothing to answer with HTTP 500.
    using Handler = std::function<std::optional<std::string>(const ChatRequest&)>;

    // With a certificate the peer speaks HTTPS (the provider settings accept only HTTPS).
    explicit FakeChatServer(Handler handler, std::optional<TestCertificate> certificate = std::nullopt);
    ~FakeChatServer();
    FakeChatServer(const FakeChatServer&) = delete;
    FakeChatServer& operator=(const FakeChatServer&) = delete;

    std::string base_url() const;  // "http://127.0.0.1:PORT/v1"
    std::vector<ChatRequest> requests() const;
    void set_handler(Handler handler);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tallwick::testing
