/*
 * Serves weekly and monthly reviews over HTTP: the list, each period's readiness, preparing a
 * draft, finalizing it with answers, confirming its markdown and opening its written file.
 * Handlers check their input, then hand off to the review service or the run store in the
 * application's services. Every review they return passes through serialize_review, which turns a
 * stored row into the page's shape and tolerates missing or mistyped columns. Most service
 * failures are mapped by type: KeyError to 404, ValueError to 400, anything else to a 500 whose
 * log names only the exception type.
 */
#include "web/review_routes.h"

#include "base/fs.h"
#include "review/review_service.h"
#include "services/web_services.h"
#include "store/run_store.h"
#include "web/http_support.h"
#include "web/validators.h"
#include "web/web_app.h"

#include <cstdio>

namespace tallwick::web {
namespace {

Json draft_of(const Json& row) {
    try {
        // A draft_json column that is missing or not a string is parsed as an empty string.
        const Json draft = parse_json(is_string(member(row, "draft_json")) ? row["draft_json"].get<std::string>() : "");
        // A ValueError from parsing, or a result that isn't an object, yields an empty object, so
        // every later draft lookup just finds no key.
        return is_object(draft) ? draft : Json::object();
    } catch (const ValueError&) {
        return Json::object();
    }
}

Json period_status(WebServices& services, const std::string& kind, const Date& today) {
    const auto [start, end] = review_period(kind, today);
    RunStore& store = *services.agent.store;
    // The source count is the number of completed daily artifacts within the period's start and
    // end.
    const std::size_t daily = store.list_completed_artifacts(start.to_string(), end.to_string()).size();
    const std::size_t weekly =
        kind == "monthly" ? store.list_finalized_reviews("weekly", start.to_string(), end.to_string()).size() : 0;
    // The minimum count, the sufficiency flag and the label all come from review_data_quality,
    // given the kind and both counts.
    const ReviewDataQuality quality = review_data_quality(kind, daily, weekly);
    return Json{{"kind", kind},
                {"kind_label", review_kind_label(kind)},
                {"period_start", start.to_string()},
                {"period_end", end.to_string()},
                {"source_count", daily},
                {"minimum_source_count", quality.minimum_daily_count},
                {"weekly_review_count", weekly},
                {"sufficient", quality.sufficient},
                {"quality_label", quality.label}};
}

// The error's type, never its text: the text may carry a path or the chat service's words.
void log_failure(const char* what, const std::exception& e) {
    std::fprintf(stderr, "%s failed type=%s\n", what, typeid(e).name());
}

}  // namespace

Json serialize_review(const Json& row) {
    const Json draft = draft_of(row);
    const std::string kind = is_string(member(row, "kind")) ? row["kind"].get<std::string>() : "";
    const std::string status = is_string(member(row, "status")) ? row["status"].get<std::string>() : "";
    // This is the fallback label, kept when review_kind_label throws ValueError for an unknown
    // kind.
    std::string kind_label = "复盘";
    try {
        kind_label = review_kind_label(kind);
    } catch (const ValueError&) {
    }
    const std::string status_label = review_status_label(status);
    // A draft key that is missing or not an array becomes an empty list.
    const auto list_of = [&](const char* key) { return is_array(member(draft, key)) ? draft[key] : Json::array(); };
    // Only the file's name is sent, never its stored path.
    const std::string file = is_string(member(row, "obsidian_file")) ? row["obsidian_file"].get<std::string>() : "";
    // The draft supplies summary, lists and data quality. Preview markdown is sent only while the
    // status is preview, and an empty status label is shown as "处理中".
    return Json{{"review_id", member(row, "review_id")},
                {"kind", kind},
                {"kind_label", kind_label},
                {"period_start", member(row, "period_start")},
                {"period_end", member(row, "period_end")},
                {"status", status},
                {"status_label", status_label.empty() ? "处理中" : status_label},
                {"source_count", safe_count(member(row, "source_count"))},
                {"ai_used", safe_count(member(row, "ai_used")) != 0},
                {"ai_calls", safe_count(member(row, "ai_calls"))},
                {"summary", is_string(member(draft, "summary")) ? draft["summary"] : Json("")},
                {"highlights", list_of("highlights")},
                {"patterns", list_of("patterns")},
                {"questions", list_of("questions")},
                {"finalized", status == "finalized"},
                {"needs_confirmation", status == "preview"},
                {"preview_markdown", status == "preview" ? member(row, "final_markdown") : Json("")},
                {"data_quality", is_object(member(draft, "data_quality")) ? draft["data_quality"] : Json::object()},
                {"obsidian_name", file.empty() ? "" : std::filesystem::path(file).filename().string()},
                {"created_at", safe_iso(member(row, "created_at"))},
                {"updated_at", safe_iso(member(row, "updated_at"))}};
}

void register_review_routes(WebApplication& app) {
    httplib::Server& server = app.server();
    WebApplication* self = &app;

    server.Get("/api/reviews", [self](const httplib::Request& req, httplib::Response& res) {
        // An absent limit is read as "20".
        const auto limit = bounded_decimal_limit(req.has_param("limit") ? req.get_param_value("limit") : "20");
        if (!limit) return send_error(res, 400, "invalid_limit", "limit 必须是 1 到 100 的整数");
        Json reviews = Json::array();
        for (const Json& row : self->services()->agent.store->list_reviews(*limit)) reviews.push_back(serialize_review(row));
        send_json(res, 200, Json{{"status", "ok"}, {"reviews", reviews}});
    });

    server.Get("/api/reviews/status", [self](const httplib::Request&, httplib::Response& res) {
        WebServices& services = *self->services();
        const Date today = self->now().date;
        // Only an explicit false disables reviews. A missing or non-boolean enabled value counts
        // as enabled.
        const Json& enabled = member(member(services.config, "reviews"), "enabled");
        send_json(res, 200,
                  Json{{"status", "ok"},
                       {"enabled", !is_bool(enabled) || enabled.get<bool>()},
                       {"periods",
                        {{"weekly", period_status(services, "weekly", today)},
                         {"monthly", period_status(services, "monthly", today)}}}});
    });

    server.Post("/api/reviews/prepare", [self](const httplib::Request& req, httplib::Response& res) {
        const auto body = read_json_body(req, res);
        if (!body) return;
        const Json& kind = member(*body, "kind");
        // kind must be the exact string weekly or monthly; a value of another JSON type never
        // equals them.
        if (kind != "weekly" && kind != "monthly") {
            return send_error(res, 400, "invalid_review_kind", "复盘类型必须是 weekly 或 monthly");
        }
        WebServices& services = *self->services();
        const Json& enabled = member(member(services.config, "reviews"), "enabled");
        if (is_bool(enabled) && !enabled.get<bool>()) return send_error(res, 409, "reviews_disabled", "复盘功能尚未启用");
        try {
            // A missing review service is raised as an Error, so it takes the same logged 500 path
            // as a service failure.
            if (!services.agent.review_service) throw Error("no review service");
            const Json review = services.agent.review_service->prepare(kind.get<std::string>(), self->now().date.to_string());
            send_json(res, 200, Json{{"status", "ok"}, {"review", serialize_review(review)}});
        } catch (const std::exception& e) {
            log_failure("prepare review", e);
            send_error(res, 500, "review_prepare_failed", "复盘草稿生成失败，请稍后重试");
        }
    });

    server.Post(R"(/api/reviews/([^/]+)/finalize)", [self](const httplib::Request& req, httplib::Response& res) {
        const auto body = read_json_body(req, res);
        if (!body) return;
        const Json& answers = member(*body, "answers");
        if (!is_object(answers)) return send_error(res, 400, "invalid_answers", "answers 必须是对象");
        WebServices& services = *self->services();
        try {
            if (!services.agent.review_service) throw Error("no review service");
            // The path id goes to the service unchecked. The service's KeyError and ValueError
            // choose 404 and 400.
            const Json review = services.agent.review_service->finalize(req.matches[1].str(), answers);
            send_json(res, 200, Json{{"status", "ok"}, {"review", serialize_review(review)}});
        } catch (const KeyError&) {
            send_error(res, 404, "review_not_found", "复盘记录不存在");
        } catch (const ValueError&) {
            send_error(res, 400, "invalid_answers", "复盘回答无效，请完整填写后重试");
        } catch (const std::exception& e) {
            log_failure("finalize review", e);
            send_error(res, 500, "review_finalize_failed", "复盘定稿失败，请稍后重试");
        }
    });

    server.Post(R"(/api/reviews/([^/]+)/confirm)", [self](const httplib::Request& req, httplib::Response& res) {
        const auto body = read_json_body(req, res);
        if (!body) return;
        WebServices& services = *self->services();
        try {
            if (!services.agent.review_service) throw Error("no review service");
            // The markdown member is passed as sent, null if absent. The service's ValueError
            // becomes 400.
            const Json review = services.agent.review_service->confirm(req.matches[1].str(), member(*body, "markdown"));
            send_json(res, 200, Json{{"status", "ok"}, {"review", serialize_review(review)}});
        } catch (const KeyError&) {
            send_error(res, 404, "review_not_found", "复盘记录不存在");
        } catch (const ValueError&) {
            send_error(res, 400, "invalid_review_content", "复盘内容无效，请检查内容后重试");
        } catch (const std::exception& e) {
            log_failure("confirm review", e);
            send_error(res, 500, "review_confirm_failed", "复盘写入失败，请稍后重试");
        }
    });

    server.Post(R"(/api/reviews/([^/]+)/open)", [self](const httplib::Request& req, httplib::Response& res) {
        // The body is read only so that a request without an acceptable JSON body stops here; its
        // content is not used.
        if (!read_json_body(req, res)) return;
        WebServices& services = *self->services();
        std::filesystem::path target;
        try {
            const Json review = services.agent.store->get_review(req.matches[1].str());
            const std::string file = is_string(member(review, "obsidian_file")) ? review["obsidian_file"].get<std::string>() : "";
            // Any failure in this block, including the store lookup, canonical on a missing file
            // or the checks below, answers 409.
            if (file.empty() || !services.agent.review_service) throw KeyError("no file");
            // canonical resolves symlinks and "..", so the containment check compares real paths.
            target = std::filesystem::canonical(file);
            const std::filesystem::path folder = std::filesystem::canonical(services.agent.review_service->reviews_root());
            std::error_code ec;
            // The target must be a regular file strictly inside the reviews root, not the root
            // itself.
            if (!std::filesystem::is_regular_file(target, ec) || !fs::is_within(folder, target) || target == folder) {
                throw KeyError("outside");
            }
        } catch (const std::exception&) {
            return send_error(res, 409, "review_unavailable", "复盘文件尚未生成或不可用");
        }
        try {
            services.file_opener->open(target);
        } catch (const std::exception&) {
            // Unlike the other review routes, an opener failure here answers 500 without logging.
            return send_error(res, 500, "review_open_failed", "打开复盘失败");
        }
        send_json(res, 200, Json{{"status", "ok"}});
    });
}

}  // namespace tallwick::web
