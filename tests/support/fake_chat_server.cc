/*
 * Runs the chat peer on an httplib server bound to a free loopback port and served from its own
 * thread. Each POST to the completions route is recorded, then answered from the current handler.
 * The handler is copied under the mutex and called outside it, so set_handler and requests can run
 * while a handler is running. The constructor returns only once the server reports running. The
 * destructor stops and joins the server before Impl goes away, because the route lambda reaches
 * impl_ through this.
 */
#include "support/fake_chat_server.h"

#include <httplib.h>

#include <chrono>
#include <thread>

namespace tallwick::testing {

std::string ChatRequest::system_prompt() const {
    // Only the first system message counts; without one the prompt is empty.
    for (const Json& m : body["messages"]) {
        if (m["role"] == "system") return m["content"].get<std::string>();
    }
    return "";
}

Json ChatRequest::user_input() const {
    // The first user message's content is parsed as JSON without the exception suppression used
    // for the body; with no user message the result is a default Json.
    for (const Json& m : body["messages"]) {
        if (m["role"] == "user") return Json::parse(m["content"].get<std::string>());
    }
    return Json();
}

struct FakeChatServer::Impl {
    // owned is declared before server, so it is built first and the reference can bind to it; a
    // plain or an SSL server sits behind the same reference.
    std::unique_ptr<httplib::Server> owned;
    httplib::Server& server;
    bool tls = false;
    explicit Impl(const std::optional<TestCertificate>& certificate)
        : owned(certificate ? std::unique_ptr<httplib::Server>(std::make_unique<httplib::SSLServer>(
                                  certificate->cert.c_str(), certificate->key.c_str()))
                            : std::make_unique<httplib::Server>()),
          server(*owned),
          tls(certificate.has_value()) {}
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    Handler handler;
    std::vector<ChatRequest> requests;
};

FakeChatServer::FakeChatServer(Handler handler, std::optional<TestCertificate> certificate)
    : impl_(std::make_unique<Impl>(certificate)) {
    impl_->handler = std::move(handler);
    impl_->server.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
        // The body is parsed with exceptions off, so a malformed body is still recorded and handed
        // to the handler.
        ChatRequest request{req.get_header_value("Authorization"), req.body, Json::parse(req.body, nullptr, false)};
        Handler handler;
        {
            std::lock_guard lock(impl_->mutex);
            impl_->requests.push_back(request);
            handler = impl_->handler;
        }
        // No content answers 500 with a JSON error body; otherwise the reply is a single choice at
        // index 0 holding an assistant message.
        const std::optional<std::string> content = handler(request);
        if (!content) {
            res.status = 500;
            res.set_content(R"({"error": "unavailable"})", "application/json");
            return;
        }
        Json answer = {{"id", "chatcmpl-test"},
                       {"choices", Json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", *content}}}}})}};
        res.set_content(answer.dump(), "application/json");
    });
    // bind_to_any_port picks a free port, and base_url reports that port.
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeChatServer::~FakeChatServer() {
    impl_->server.stop();
    impl_->thread.join();
}

std::string FakeChatServer::base_url() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + "/v1";
}

std::vector<ChatRequest> FakeChatServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

void FakeChatServer::set_handler(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

}  // namespace tallwick::testing
