/*
 * Helpers every route handler shares: each answer is compact JSON with a UTF-8 content type,
 * errors use one envelope, and a request body is accepted only when declared as JSON and parsed to
 * an object.
 */
#include "web/http_support.h"

#include "base/errors.h"
#include "base/text.h"

namespace tallwick::web {
namespace {

// application/json, or any application/ type whose subtype ends in "+json"; parameters such as
// "; charset=utf-8" do not matter.
bool declares_json(const std::string& content_type) {
    std::string media = text::to_lower(text::strip(content_type.substr(0, content_type.find(';'))));
    if (!media.starts_with("application/")) return false;
    // Skips the 12 characters of "application/": "Application/Problem+JSON; charset=utf-8" gives
    // subtype "problem+json" and is accepted, while a bare "+json" of size 5 is not.
    const std::string subtype = media.substr(12);
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

}  // namespace

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(dump(body, JsonFormat::compact()), "application/json; charset=utf-8");
}

void send_error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    send_json(res, status, Json{{"status", "error"}, {"code", code}, {"message", message}});
}

std::optional<Json> read_json_body(const httplib::Request& req, httplib::Response& res) {
    if (!declares_json(req.get_header_value("Content-Type"))) {
        send_error(res, 415, "json_required", "请求必须使用 JSON");
        return std::nullopt;
    }
    Json body;
    try {
        // A parse Error is caught here and falls through to the object check, ending in the same
        // 400 as a body that is not an object.
        body = parse_json(req.body);
    } catch (const Error&) {
    }
    if (!body.is_object()) {
        send_error(res, 400, "invalid_json", "JSON 顶层必须是对象");
        return std::nullopt;
    }
    return body;
}

}  // namespace tallwick::web
