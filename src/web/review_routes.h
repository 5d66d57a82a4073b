#pragma once

// Weekly and monthly reviews: the list, whether the current week and month have enough data,
// prepare, answer, confirm and open the written file.

#include "base/json.h"

namespace tallwick::web {

class WebApplication;

// The public form of a stored review; members whose names begin with "_" never leave.
Json serialize_review(const Json& row);

void register_review_routes(WebApplication& app);

}  // namespace tallwick::web
