#pragma once

// Dates and times as the rest of Tallwick speaks them: calendar dates (`YYYY-MM-DD`), ISO weeks,
// date-times with or without a UTC offset, written and read in ISO 8601 form, the fixed UTC+8
// clock of the run pipeline, and local wall-clock time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallwick {

struct Date {
    int year = 1970;
    int month = 1;
    int day = 1;

    static bool is_valid(int year, int month, int day);
    // Days since 1970-01-01.
    std::int64_t days_since_epoch() const;
    static Date from_days_since_epoch(std::int64_t days);

    Date add_days(std::int64_t days) const;
    // 1 = Monday ... 7 = Sunday.
    int iso_weekday() const;
    // ISO 8601 week-numbering year and week (1..53).
    std::pair<int, int> iso_week() const;
    bool is_last_day_of_month() const;
    static int days_in_month(int year, int month);

    // "YYYY-MM-DD".
    std::string to_string() const;

    auto operator<=>(const Date&) const = default;
};

// How a text reads as a report date: not of the form four digits, hyphen, two digits, hyphen, two
// digits; of that form but not a real calendar date; or valid.
enum class DateTextCheck { kValid, kNotForm, kNotDate };
DateTextCheck check_date_text(std::string_view text);
// The same for a file name "YYYY-MM-DD.md".
DateTextCheck check_date_file_name(std::string_view name);
// Throws ValueError with the message that fits a failed check.
void require_valid_date(DateTextCheck check, const char* not_form_message, const char* not_date_message);

// A 24-hour wall-clock time written exactly "HH:MM", 00:00 to 23:59.
bool is_daily_time(std::string_view text);

// Reads exactly "YYYY-MM-DD" naming a real calendar date.
std::optional<Date> parse_date(std::string_view text);

// Reads an ISO 8601 calendar date: "YYYY-MM-DD", the basic "YYYYMMDD", or a week date
// "YYYY-Www-D" / "YYYYWwwD".
std::optional<Date> parse_iso_date(std::string_view text);

// A date and time of day, with an optional offset from UTC in seconds. Without an offset it is a
// "naive" wall-clock time.
struct DateTime {
    Date date;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    std::optional<int> utc_offset_seconds;

    bool is_aware() const { return utc_offset_seconds.has_value(); }

    // Microseconds since the epoch; a naive value counts as UTC.
    std::int64_t epoch_microseconds() const;
    static DateTime from_epoch_microseconds(std::int64_t micros, std::optional<int> offset_seconds);

    // The same instant at another offset. A naive value is taken as UTC.
    DateTime to_offset(int offset_seconds) const;
    DateTime to_utc() const { return to_offset(0); }
    DateTime add_seconds(std::int64_t seconds) const;

    // ISO 8601 extended form: "YYYY-MM-DDTHH:MM:SS", then ".ffffff" when the microseconds are not
    // zero, then "+HH:MM" for an aware value ("+00:00" for UTC, never "Z").
    std::string isoformat() const;

    // Compares instants for aware values and wall-clock readings for naive ones.
    bool operator==(const DateTime& other) const;
};

// Reads ISO 8601 date-times: a date (extended, basic or week form), optionally followed by "T" or
// a blank and a time "HH[:MM[:SS[.f…]]]" (or the basic "HHMMSS"), optionally followed by "Z" or an
// offset "±HH[:MM[:SS[.ffffff]]]" / "±HHMM". Fractions beyond six digits are cut.
std::optional<DateTime> parse_iso_datetime(std::string_view text);

// A source of the current time. Providers handed in from outside must return aware values.
using NowProvider = std::function<DateTime()>;

// The fixed clock of the run pipeline: UTC+8 with no daylight saving, "Asia/Shanghai".
inline constexpr int kShanghaiOffsetSeconds = 8 * 3600;
inline constexpr const char* kShanghaiZoneName = "Asia/Shanghai";

// The system clock in UTC.
DateTime utc_now();

// The provider's time, or the system clock in UTC when none is given; throws
// ValueError("now_provider must return an aware datetime") for a naive value.
DateTime checked_now(const NowProvider& now_provider);

// Current time on the UTC+8 clock.
DateTime shanghai_now(const NowProvider& now_provider = {});
Date shanghai_today(const NowProvider& now_provider = {});

// The current local wall-clock time (naive) and the machine's local offset at an instant.
DateTime local_now();
DateTime local_from_epoch_seconds(std::int64_t seconds, std::int64_t nanoseconds);
int local_utc_offset_seconds(std::int64_t epoch_seconds);

// Blocks the calling thread for `seconds` (negative: not at all).
void sleep_seconds(double seconds);

}  // namespace tallwick
