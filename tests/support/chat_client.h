#pragma once

// A chat client that talks to a fake chat peer on loopback: a test key, no waiting between
// attempts.

#include "platform/http_transport.h"
#include "report/ai_client.h"
#include "support/fake_chat_server.h"

#include <memory>
#include <string>

namespace tallwick::testing {

inline std::shared_ptr<AIClient> chat_client_for(const FakeChatServer& server, const std::string& model = "chat-model",
                                                 const std::string& prefill_model = "prefill") {
    return std::make_shared<AIClient>("sk-test-1234567890", server.base_url(), model, prefill_model, 5,
                                      curl_http_transport(), [](double) {});
}

}  // namespace tallwick::testing
