// What a page sends: JSON request bodies, and the query values the routes validate.
#include "base/errors.h"
#include "fuzz_support.h"
#include "web/http_support.h"
#include "web/validators.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tallwick;
    const std::string text(fuzz::as_text(data, size));
    httplib::Request request;
    request.body = text;
    request.set_header("Content-Type", "application/json");
    httplib::Response response;
    web::read_json_body(request, response);

    web::bounded_decimal_limit(text);
    web::valid_iso_date(Json(text));
    web::valid_project_id(Json(text));
    web::safe_count(Json(text));
    web::safe_iso(Json(text));
    return 0;
}
