#pragma once

// What every route shares: the JSON answers, the error envelope and the request-body reader.

#include "base/json.h"

#include <httplib.h>

#include <optional>
#include <string>

namespace tallwick::web {

void send_json(httplib::Response& res, int status, const Json& body);

// {"status": "error", "code", "message"} with the given HTTP status.
void send_error(httplib::Response& res, int status, const std::string& code, const std::string& message);

// The request's JSON object. Otherwise the error answer is already set on `res` (415 for a body
// not declared as JSON, 400 for one that does not parse or is not an object) and nothing returns.
std::optional<Json> read_json_body(const httplib::Request& req, httplib::Response& res);

}  // namespace tallwick::web
