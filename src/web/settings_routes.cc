/*
 * Serves the HTTP routes for the notification channel's secret and for the chat provider settings.
 * Each write route parses the JSON body, validates it and proves the new value with a live call,
 * either a test notification or a one-word chat request, before storing it. On every provider
 * read, save and delete, reload_ai_runtime rebuilds the chat client and hands it to the shared
 * slots and to the report, review and brief optimisation services. A saved notification secret
 * replaces the live notifier only when no configured value takes precedence.
 */
#include "web/settings_routes.h"

#include "base/text.h"
#include "brief/brief_optimization.h"
#include "base/time.h"
#include "platform/http_transport.h"
#include "report/provider_settings.h"
#include "report/stored_report_service.h"
#include "review/review_service.h"
#include "notify/notifiers.h"
#include "services/agent_wiring.h"
#include "web/http_support.h"
#include "web/validators.h"
#include "web/web_app.h"

#include <set>

namespace tallwick::web {
namespace {

// The settings of a request with exactly the four members, or nothing.
std::optional<ProviderSettings> provider_settings_of(const Json& body, const Config& config) {
    // Extra or missing members or any non-string value reject the body. If the ProviderSettings
    // constructor throws Error for the given presets, the result is also nothing rather than an
    // error response.
    const std::set<std::string> expected = {"provider", "model", "base_url", "api_key"};
    if (!has_exactly_members(body, expected)) return std::nullopt;
    for (const std::string& key : expected) {
        if (!body[key].is_string()) return std::nullopt;
    }
    try {
        return ProviderSettings(body["provider"], body["model"], body["base_url"], body["api_key"], configured_provider_presets(config));
    } catch (const Error&) {
        return std::nullopt;
    }
}

// One plain chat call, one attempt: a failed test costs the person one request, never two.
bool connection_works(const ProviderSettings& settings, const Config& config, const TlsPeerOptions& peer) {
    // The timeout comes from ai.timeout_seconds when it is an integer, otherwise 30 seconds.
    const Json& timeout_value = member(member(config, "ai"), "timeout_seconds");
    const std::int64_t timeout = is_integer(timeout_value) ? timeout_value.get<std::int64_t>() : 30;
    try {
        const auto client = create_ai_client(settings, timeout, curl_http_transport(peer), sleep_seconds);
        const auto reply = client->call(Json::array({{{"role", "user"}, {"content", "Reply with OK."}}}),
                                        settings.model(), 0.2, 1);
        // An absent reply and an empty reply both count as failure, as does any Error from
        // building the client or from the call.
        return reply.has_value() && !reply->empty();
    } catch (const Error&) {
        return false;
    }
}

Json status_with_presets(const Json& status, const Config& config) {
    Json answer = status;
    // Also the presets' base URLs and models, which the form fills in.
    Json presets = Json::object();
    // Each configured preset appears under its name with only base_url and default_model.
    for (const auto& [name, preset] : configured_provider_presets(config)) {
        presets[name] = {{"base_url", preset.base_url}, {"default_model", preset.default_model}};
    }
    answer["presets"] = presets;
    return answer;
}

// The notification channel the configuration chooses, and the name of its secret.
std::pair<std::string, std::string> notification_channel(const Config& config) {
    // qq_email is checked first, so it wins when both flags are set. The second value names the
    // member under "notification" that holds the channel's secret.
    if (config_flag(config, "notification", "qq_email_enabled")) return {"qq_email", "qq_email_auth_code"};
    if (config_flag(config, "notification", "wecom_enabled")) return {"wecom", "wecom_webhook"};
    return {"none", ""};
}

// Where the channel's secret comes from: the environment (which wins), the saved sealed copy (the
// only one a scheduled run sees), or nowhere.
Json notification_secret_status(const WebServices& services) {
    const auto [channel, kind] = notification_channel(services.config);
    // The configured value is read from notification.<kind> and stripped, and it takes precedence
    // over the saved copy for both source and masked. For example, a configured value together
    // with a saved one gives source "environment" while "saved" is still true.
    const std::string from_environment =
        kind.empty() ? "" : text::strip(config_text(services.config, "notification", kind.c_str(), ""));
    const std::string saved =
        kind.empty() || !services.agent.notification_secrets ? "" : services.agent.notification_secrets->load(kind);
    const std::string source = !from_environment.empty() ? "environment" : !saved.empty() ? "saved" : "none";
    const std::string masked = !from_environment.empty() ? mask_key(from_environment) : !saved.empty() ? mask_key(saved) : "";
    return Json{{"status", "ok"}, {"channel", channel}, {"source", source}, {"masked", masked}, {"saved", !saved.empty()}};
}

// The notifier the configuration chooses with `secret` in place of the channel's secret.
std::shared_ptr<Notifier> notifier_with(const WebServices& services, const std::string& kind, const std::string& secret) {
    // Works on a copy of the configuration, so services.config keeps its value and the secret
    // reaches only this notifier.
    Config config = services.config;
    config["notification"][kind] = secret;
    return build_notifier(config, WiringOptions{services.notification_peer});
}

}  // namespace

Json reload_ai_runtime(WebServices& services) {
    const AIRuntime runtime = resolve_ai_runtime(services.root, services.config, services.agent.provider_store);
    services.ai_client.set(runtime.client);
    services.ai_status.set(std::make_shared<const Json>(runtime.status));
    if (services.agent.report_service) services.agent.report_service->set_ai_client(runtime.client);
    if (services.agent.review_service) services.agent.review_service->set_ai_client(runtime.client);
    if (services.agent.brief_optimization_service) {
        services.agent.brief_optimization_service->set_ai_client(runtime.client);
    }
    return runtime.status;
}

void register_settings_routes(WebApplication& app) {
    httplib::Server& server = app.server();
    WebApplication* self = &app;

    // Beyond the provider: the notification channel's secret, saved sealed for the runs that the
    // timer and the login entry start without this shell's environment.
    server.Get("/api/notification/secret", [self](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, notification_secret_status(*self->services()));
    });

    // Shared by the test route and the save route. The save flag only decides whether the secret
    // is stored after the test notification succeeds.
    const auto test_or_save = [self](const httplib::Request& req, httplib::Response& res, bool save) {
        const auto body = read_json_body(req, res);
        if (!body) return;
        WebServices& services = *self->services();
        const auto [channel, kind] = notification_channel(services.config);
        // A channel of "none" has no secret to test, so it gets 409 before the body is even
        // checked.
        if (kind.empty()) return send_error(res, 409, "notification_not_configured", "通知尚未配置");
        const Json& secret = member(*body, "secret");
        // The body must hold only "secret": a string that is not blank after stripping and is at
        // most 2048 long by text::length. The stripped value is the one that is tested and saved.
        if (!has_exactly_members(*body, {"secret"}) || !is_string(secret) || text::strip(secret.get<std::string>()).empty() ||
            text::length(secret.get<std::string>()) > 2048) {
            return send_error(res, 400, "invalid_notification_secret",
                              channel == "wecom" ? "Webhook 地址无效" : "邮箱授权码无效");
        }
        std::shared_ptr<Notifier> notifier;
        try {
            notifier = notifier_with(services, kind, text::strip(secret.get<std::string>()));
            // A real summary with today's date and zero counts is sent. A BootstrapError from
            // building or sending is treated as a bad secret (400), and any other exception as a
            // failed delivery (502).
            notifier->send_summary(RunSummary{self->now().date.to_string(), "success", 0, 0, 0, 0, 0, ""});
        } catch (const BootstrapError&) {
            return send_error(res, 400, "invalid_notification_secret",
                              channel == "wecom" ? "Webhook 地址无效" : "邮箱授权码无效");
        } catch (const std::exception&) {
            return send_error(res, 502, "notification_test_failed", "测试通知发送失败，请检查后重试");
        }
        if (!save) return send_json(res, 200, Json{{"status", "ok"}, {"status_label", "发送成功"}});
        // Storing comes only after a successful send, so a secret that fails the test is never
        // saved.
        if (!services.agent.notification_secrets) {
            return send_error(res, 503, "notification_secret_unavailable", "通知密钥暂时无法保存");
        }
        try {
            services.agent.notification_secrets->save(kind, text::strip(secret.get<std::string>()));
        } catch (const Error&) {
            return send_error(res, 500, "notification_secret_save_failed", "通知密钥保存失败，请稍后重试");
        }
        // The environment still wins in this process; without it the new secret serves at once.
        if (notification_secret_status(services)["source"] == "saved" && services.agent.notifier_slot) {
            services.agent.notifier_slot->set(notifier);
        }
        send_json(res, 200, notification_secret_status(services));
    };
    server.Post("/api/notification/secret/test", [test_or_save](const httplib::Request& req, httplib::Response& res) {
        test_or_save(req, res, false);
    });
    server.Put("/api/notification/secret", [test_or_save](const httplib::Request& req, httplib::Response& res) {
        test_or_save(req, res, true);
    });

    // Every read reloads the runtime, so the status returned matches the stored settings at the
    // time of the request.
    server.Get("/api/ai/settings", [self](const httplib::Request&, httplib::Response& res) {
        WebServices& services = *self->services();
        send_json(res, 200, status_with_presets(reload_ai_runtime(services), services.config));
    });

    server.Post("/api/ai/settings/test", [self](const httplib::Request& req, httplib::Response& res) {
        const auto body = read_json_body(req, res);
        if (!body) return;
        const Config& config = self->services()->config;
        const auto settings = provider_settings_of(*body, config);
        if (!settings) return send_error(res, 400, "invalid_provider_settings", "provider settings are invalid");
        if (!connection_works(*settings, config, self->services()->chat_peer)) {
            return send_error(res, 502, "provider_test_failed", "provider connection test failed");
        }
        send_json(res, 200, Json{{"status", "ok"}});
    });

    server.Put("/api/ai/settings", [self](const httplib::Request& req, httplib::Response& res) {
        const auto body = read_json_body(req, res);
        if (!body) return;
        WebServices& services = *self->services();
        const auto settings = provider_settings_of(*body, services.config);
        if (!settings) return send_error(res, 400, "invalid_provider_settings", "provider settings are invalid");
        // The connection test runs before the store is checked, so a missing store still costs one
        // provider call. Nothing is saved unless the test passes.
        if (!connection_works(*settings, services.config, services.chat_peer)) {
            return send_error(res, 502, "provider_test_failed", "provider connection test failed");
        }
        if (!services.agent.provider_store) {
            return send_error(res, 503, "provider_store_unavailable", "provider settings storage is unavailable");
        }
        try {
            services.agent.provider_store->save(*settings);
            // The client is rebuilt only after save returns. An Error from either the save or the
            // reload is answered as a 500 save failure.
            send_json(res, 200, status_with_presets(reload_ai_runtime(services), services.config));
        } catch (const Error&) {
            send_error(res, 500, "provider_save_failed", "provider settings could not be saved");
        }
    });

    server.Delete("/api/ai/settings", [self](const httplib::Request&, httplib::Response& res) {
        WebServices& services = *self->services();
        if (!services.agent.provider_store) {
            return send_error(res, 503, "provider_store_unavailable", "provider settings storage is unavailable");
        }
        try {
            // After removal, the runtime is resolved again without the stored settings.
            services.agent.provider_store->remove();
            send_json(res, 200, status_with_presets(reload_ai_runtime(services), services.config));
        } catch (const Error&) {
            send_error(res, 500, "provider_delete_failed", "provider settings could not be removed");
        }
    });
}

}  // namespace tallwick::web
