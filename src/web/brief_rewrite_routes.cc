/*
 * Registers two routes under the draft path. One asks the optimization service for a proposal
 * against a given draft revision; the other applies a proposal by its id. Both check the body's
 * shape and that the service exists before calling it. Each exception type the service throws maps
 * to a fixed status and message, and only invalid and failed outcomes are logged.
 */
#include "web/brief_rewrite_routes.h"

#include "brief/brief_optimization.h"
#include "brief/brief_store.h"
#include "web/brief_routes.h"
#include "web/http_support.h"
#include "web/validators.h"
#include "web/web_app.h"

#include <chrono>
#include <cstdio>
#include <typeinfo>

namespace tallwick::web {
namespace {

bool is_revision(const Json& value) {
    // Accepts only non-negative JSON integers: 3 passes, while -1, 2.5 and "3" fail. Unsigned
    // values pass without being read as signed.
    return value.is_number_integer() && (value.is_number_unsigned() || value.get<std::int64_t>() >= 0);
}

// The draft id, the error's type and the seconds taken; never the error's text, which may carry
// the chat service's words.
void log_optimization(const char* level, const char* what, const std::string& draft_id, const std::exception& e,
                      std::chrono::steady_clock::time_point started) {
    // Measured on the steady clock, so changes to the wall clock do not skew the elapsed time.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "%s brief optimization %s draft_id=%s type=%s elapsed=%.3f\n", level, what, draft_id.c_str(),
                 typeid(e).name(), seconds);
}

}  // namespace

void register_brief_rewrite_routes(WebApplication& app) {
    httplib::Server& server = app.server();
    WebApplication* self = &app;

    server.Post(std::string(kDraftPath) + "/ai-optimize", [self](const httplib::Request& req, httplib::Response& res) {
        const auto body = read_json_body(req, res);
        if (!body) return;
        if (!has_exactly_members(*body, {"revision"}) || !is_revision((*body)["revision"])) {
            return send_error(res, 400, "brief_ai_invalid_request", "AI 优化请求无效");
        }
        const auto service = self->services()->agent.brief_optimization_service;
        if (!service) return send_error(res, 409, "brief_ai_unavailable", "AI 汇报优化服务不可用");
        // The first capture of the route pattern. An id that fails is_draft_id is answered as not
        // found before the service is called.
        const std::string draft_id = req.matches[1].str();
        if (!is_draft_id(Json(draft_id))) return send_error(res, 404, "brief_not_found", "汇报草稿不存在");
        const auto started = std::chrono::steady_clock::now();
        // The specific optimization errors are caught before the final std::exception handler,
        // which answers 502 like a failure but logs at ERROR level.
        try {
            send_json(res, 200, Json{{"status", "ok"}, {"proposal", service->optimize(draft_id, (*body)["revision"])}});
        } catch (const BriefOptimizationUnchanged&) {
            send_error(res, 422, "brief_ai_unchanged", "AI 本次未产生有效改写，原稿未改变");
        } catch (const BriefOptimizationTooManyPaths&) {
            send_error(res, 422, "brief_ai_too_many_paths", "汇报中的本地路径超过 9999 个，无法发送给 AI 服务");
        } catch (const BriefOptimizationInvalid& e) {
            log_optimization("WARNING", "invalid", draft_id, e, started);
            send_error(res, 422, "brief_ai_invalid", "AI本次没有生成可用内容，请重试或继续使用原稿");
        } catch (const NotFoundError&) {
            send_error(res, 404, "brief_not_found", "汇报草稿不存在");
        } catch (const ValueError&) {
            send_error(res, 404, "brief_not_found", "汇报草稿不存在");
        } catch (const BriefOptimizationUnavailable&) {
            send_error(res, 409, "brief_ai_unavailable", "请先在设置中完成 AI 服务配置");
        } catch (const BriefOptimizationFailed& e) {
            log_optimization("WARNING", "failed", draft_id, e, started);
            send_error(res, 502, "brief_ai_failed", "AI 优化暂时失败，可重试或直接导出原稿");
        } catch (const BriefOptimizationConflict&) {
            send_error(res, 409, "brief_ai_conflict", "草稿已更新，请重新运行 AI 优化");
        } catch (const std::exception& e) {
            log_optimization("ERROR", "failed", draft_id, e, started);
            send_error(res, 502, "brief_ai_failed", "AI 优化暂时失败，可重试或直接导出原稿");
        }
    });

    // Unlike the optimize route, the draft id is not checked here, and a ValueError means an
    // unusable proposal (422), not a missing draft. Exceptions of any other type are not caught by
    // this handler.
    server.Post(std::string(kDraftPath) + "/ai-optimize/apply", [self](const httplib::Request& req, httplib::Response& res) {
        const auto body = read_json_body(req, res);
        if (!body) return;
        if (!has_exactly_members(*body, {"proposal_id", "revision"}) || !(*body)["proposal_id"].is_string() ||
            !is_revision((*body)["revision"])) {
            return send_error(res, 400, "brief_ai_invalid_request", "AI 优化应用请求无效");
        }
        const auto service = self->services()->agent.brief_optimization_service;
        if (!service) return send_error(res, 409, "brief_ai_unavailable", "AI 汇报优化服务不可用");
        try {
            const Json result = service->apply(req.matches[1].str(), (*body)["proposal_id"], (*body)["revision"]);
            // Only the draft and undo_snapshot members of the service's result are passed back.
            send_json(res, 200, Json{{"status", "ok"}, {"draft", result["draft"]}, {"undo_snapshot", result["undo_snapshot"]}});
        } catch (const NotFoundError&) {
            send_error(res, 404, "brief_not_found", "汇报草稿不存在");
        } catch (const BriefOptimizationConflict&) {
            send_error(res, 409, "brief_ai_conflict", "优化提案已过期或草稿已更新，请重新运行 AI 优化");
        } catch (const ValueError&) {
            send_error(res, 422, "brief_ai_invalid", "AI 优化提案无效，原草稿未改变");
        }
    });
}

}  // namespace tallwick::web
