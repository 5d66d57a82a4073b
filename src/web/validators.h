#pragma once

// The checks every route applies to values that come from outside: request bodies, query strings
// and stored rows shown to the page.

#include "base/json.h"
#include "base/time.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tallwick::web {

inline constexpr std::int64_t kMaxPublicCount = 1'000'000'000;

// An integer from 0 to `maximum`: a boolean gives 0, an integer passes, a non-empty string of
// ASCII digits is read in base 10 (without overflow, however many digits); anything else, and any
// value out of range, gives 0.
std::int64_t safe_count(const Json& value, std::int64_t maximum = kMaxPublicCount);

// The value when it is an ISO 8601 date-time with a UTC offset, else "".
std::string safe_iso(const Json& value);
std::optional<DateTime> aware_iso_datetime(const Json& value);

// 1 to 255 characters, no white space at either end, no control character.
bool valid_project_id(const Json& value);

// Exactly "YYYY-MM-DD" in ASCII digits, naming a real calendar date.
bool valid_iso_date(const Json& value);

// A query value of one to three ASCII digits whose value is 1 to 100 ("007" is 7).
std::optional<std::int64_t> bounded_decimal_limit(std::string_view value);

}  // namespace tallwick::web
