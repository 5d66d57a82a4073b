/*
 * Handles calendar dates and date-times with an optional UTC offset: parsing from ISO 8601 text,
 * formatting back, and clocks for UTC, a fixed offset and the machine's local time. Everything
 * converts through a day count since 1970-01-01 and, for DateTime, a microsecond count since the
 * epoch, so arithmetic and offset changes are round trips through those numbers. Parsing goes
 * through a Reader cursor: read_date, read_time and read_offset each consume their part and leave
 * the cursor after it. The public parsers then require the cursor to be at the end. A DateTime
 * without utc_offset_seconds is naive and is treated as UTC wherever an instant is needed.
 */
#include "base/time.h"

#include "base/errors.h"
#include "base/regex.h"

#include <chrono>
#include <thread>
#include <cstdio>
#include <ctime>

namespace tallwick {

// Accepts exactly "HH:MM" with ASCII digits, 00:00 through 23:59; "24:00" and "9:30" are refused.
bool is_daily_time(std::string_view t) {
    const auto digit = [&](std::size_t i) { return t[i] >= '0' && t[i] <= '9'; };
    if (t.size() != 5 || !digit(0) || !digit(1) || t[2] != ':' || !digit(3) || !digit(4)) return false;
    return (t[0] - '0') * 10 + (t[1] - '0') <= 23 && (t[3] - '0') * 10 + (t[4] - '0') <= 59;
}
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Days from civil date, after H. Hinnant's public-domain algorithm.
std::int64_t days_from_civil(int y, int m, int d) {
    // Counting years from March puts the leap day at the end of the year. For 1970-01-01, y
    // becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = static_cast<unsigned>((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1);
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Date civil_from_days(std::int64_t z) {
    // Inverse of days_from_civil: it shifts to a count from 0000-03-01 and splits it into 400-year
    // eras of 146097 days, then into year of era and March-based day of year. March-based months
    // 10 and 11 are January and February of the next calendar year, hence the + 1 at the end.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Date{static_cast<int>(y + (m <= 2 ? 1 : 0)), static_cast<int>(m), static_cast<int>(d)};
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Rounds toward negative infinity where / truncates toward zero: floor_div(-1, 1000000) is -1, not
// 0, so instants before 1970 land on the previous second and day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// A small cursor over ASCII digits.
struct Reader {
    std::string_view s;
    std::size_t i = 0;
    bool done() const { return i >= s.size(); }
    // Returning '\0' at the end lets eat and the form checks look at the next character without a
    // bounds check.
    char peek() const { return done() ? '\0' : s[i]; }
    bool eat(char c) {
        if (peek() != c) return false;
        ++i;
        return true;
    }
    // Takes exactly n ASCII digits or fails without moving i; "12a" with n = 3 fails.
    std::optional<int> digits(std::size_t n) {
        if (i + n > s.size()) return std::nullopt;
        int value = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const char c = s[i + k];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        i += n;
        return value;
    }
    bool at_digit() const { return !done() && s[i] >= '0' && s[i] <= '9'; }
};

std::optional<Date> week_date(int year, int week, int weekday) {
    // Week 53 is refused when the date lands in the next ISO year: 2021-W53-1 would be 2022-01-03,
    // which is 2022-W01, while 2020-W53 exists.
    if (week < 1 || week > 53 || weekday < 1 || weekday > 7) return std::nullopt;
    // Week 1 is the week with the year's first Thursday; 4 January always lies in it.
    const Date jan4{year, 1, 4};
    const Date week1_monday = jan4.add_days(1 - jan4.iso_weekday());
    const Date result = week1_monday.add_days((week - 1) * 7 + (weekday - 1));
    if (week == 53 && result.iso_week().first != year) return std::nullopt;
    return result;
}

std::optional<Date> read_date(Reader& r) {
    const auto year = r.digits(4);
    if (!year) return std::nullopt;
    // A '-' after the year fixes extended or basic form for the rest of the date, so "2024-0501"
    // and "202405-01" both fail.
    const bool extended = r.eat('-');
    if (r.eat('W')) {
        const auto week = r.digits(2);
        if (!week) return std::nullopt;
        int weekday = 1;
        // The weekday is optional and defaults to Monday; in extended form it must follow a '-',
        // in basic form it is simply the next digit.
        if ((extended ? r.eat('-') : r.at_digit())) {
            const auto wd = r.digits(1);
            if (!wd) return std::nullopt;
            weekday = *wd;
        }
        return week_date(*year, *week, weekday);
    }
    const auto month = r.digits(2);
    if (!month) return std::nullopt;
    if (extended && !r.eat('-')) return std::nullopt;
    const auto day = r.digits(2);
    if (!day) return std::nullopt;
    // Catches days like 2023-02-29 and years outside 1..9999, such as 0000.
    if (!Date::is_valid(*year, *month, *day)) return std::nullopt;
    return Date{*year, *month, *day};
}

// "HH[:MM[:SS[.f+]]]" or basic "HH[MM[SS[.f+]]]"; returns hour, minute, second, microsecond.
bool read_time(Reader& r, int& hour, int& minute, int& second, int& micro) {
    const auto h = r.digits(2);
    if (!h) return false;
    hour = *h;
    minute = second = micro = 0;
    // As with dates, a ':' right after the hour selects extended form for every later part.
    const bool extended = r.peek() == ':';
    auto next_part = [&]() { return extended ? r.eat(':') : r.at_digit(); };
    if (next_part()) {
        const auto m = r.digits(2);
        if (!m) return false;
        minute = *m;
        if (next_part()) {
            const auto s = r.digits(2);
            if (!s) return false;
            second = *s;
            if (r.eat('.') || r.eat(',')) {
                if (!r.at_digit()) return false;
                // Digits past the sixth are read and dropped, not rounded: ".1234567" gives 123456
                // and ".5" gives 500000.
                int scale = 100000;
                while (r.at_digit()) {
                    if (scale > 0) micro += (r.s[r.i] - '0') * scale;
                    scale /= 10;
                    ++r.i;
                }
            }
        }
    }
    // Hour 24 and a leap second 60 are refused.
    return hour <= 23 && minute <= 59 && second <= 59;
}

std::optional<int> read_offset(Reader& r) {
    // 'Z' means UTC. "+05:30" gives 19800 and "-0800" gives -28800, both read through read_time,
    // which also accepts a bare "+05".
    if (r.eat('Z')) return 0;
    const char sign = r.peek();
    if (sign != '+' && sign != '-') return std::nullopt;
    ++r.i;
    int hour, minute, second, micro;
    if (!read_time(r, hour, minute, second, micro)) return std::nullopt;
    // Sub-second offsets exist in ISO 8601 but not in any file we read; keep whole seconds.
    const int total = hour * 3600 + minute * 60 + second;
    return sign == '-' ? -total : total;
}

}  // namespace

bool Date::is_valid(int year, int month, int day) {
    // Years stop at 9999, so every valid date prints as four digits.
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

int Date::days_in_month(int year, int month) {
    // month must be 1..12, since it indexes this table directly.
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap(year)) return 29;
    return kDays[month - 1];
}

std::int64_t Date::days_since_epoch() const { return days_from_civil(year, month, day); }

Date Date::from_days_since_epoch(std::int64_t days) { return civil_from_days(days); }

Date Date::add_days(std::int64_t days) const { return civil_from_days(days_since_epoch() + days); }

int Date::iso_weekday() const {
    // 1970-01-01 was a Thursday (4).
    const std::int64_t d = days_since_epoch();
    // % on a negative day count is negative in C++, hence the + 7; the + 3 moves day 0 onto
    // Thursday. For 1969-12-29, d = -3 gives (-3 + 7 + 3) % 7 + 1 = 1, a Monday.
    return static_cast<int>(((d % 7 + 7 + 3) % 7) + 1);
}

std::pair<int, int> Date::iso_week() const {
    // The Thursday of the same Monday-to-Sunday week decides the ISO year, and its zero-based day
    // of year gives the week. For 2021-01-01, a Friday, that Thursday is 2020-12-31, day 365 of
    // 2020, so the result is (2020, 53).
    const Date thursday = add_days(4 - iso_weekday());
    const Date jan1{thursday.year, 1, 1};
    const auto ordinal = thursday.days_since_epoch() - jan1.days_since_epoch();
    return {thursday.year, static_cast<int>(ordinal / 7 + 1)};
}

bool Date::is_last_day_of_month() const { return day == days_in_month(year, month); }

std::string Date::to_string() const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    return buf;
}

std::optional<Date> parse_date(std::string_view text) {
    // Only the extended calendar form, with dashes at positions 4 and 7, passes; "20240501" and
    // week dates such as "2024-W05-3" are refused here, unlike in parse_iso_date.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    Reader r{text};
    auto date = read_date(r);
    if (!date || !r.done()) return std::nullopt;
    return date;
}

DateTextCheck check_date_text(std::string_view text) {
    // Compiled once, on first use. "2024-02-30" matches the form but parse_date refuses it, which
    // gives kNotDate.
    static const Regex form(R"(\d{4}-\d{2}-\d{2})");
    if (!form.matches(text)) return DateTextCheck::kNotForm;
    // The form allows any script's digits; a real date is written with ASCII ones.
    return parse_date(text) ? DateTextCheck::kValid : DateTextCheck::kNotDate;
}

DateTextCheck check_date_file_name(std::string_view name) {
    // The suffix must be ".md" in exactly that case; "2024-05-01.MD" is kNotForm.
    if (name.size() < 3 || name.substr(name.size() - 3) != ".md") return DateTextCheck::kNotForm;
    return check_date_text(name.substr(0, name.size() - 3));
}

void require_valid_date(DateTextCheck check, const char* not_form_message, const char* not_date_message) {
    // kValid passes through; each other result throws ValueError with its own message.
    if (check == DateTextCheck::kNotForm) throw ValueError(not_form_message);
    if (check == DateTextCheck::kNotDate) throw ValueError(not_date_message);
}

std::optional<Date> parse_iso_date(std::string_view text) {
    // Accepts every form read_date knows (extended and basic calendar dates and week dates) with
    // nothing after them.
    Reader r{text};
    auto date = read_date(r);
    if (!date || !r.done()) return std::nullopt;
    return date;
}

std::int64_t DateTime::epoch_microseconds() const {
    // Wall time minus the offset gives UTC, and a naive value counts as UTC:
    // 2024-01-01T08:00+08:00 and 2024-01-01T00:00Z give the same number.
    const std::int64_t seconds = date.days_since_epoch() * kSecondsPerDay + hour * 3600 + minute * 60 + second -
                                 utc_offset_seconds.value_or(0);
    return seconds * kMicrosPerSecond + microsecond;
}

DateTime DateTime::from_epoch_microseconds(std::int64_t micros, std::optional<int> offset_seconds) {
    // local is wall-clock microseconds. Flooring keeps hour, minute, second and microsecond
    // non-negative before 1970: -1 gives 1969-12-31T23:59:59.999999.
    const std::int64_t local = micros + static_cast<std::int64_t>(offset_seconds.value_or(0)) * kMicrosPerSecond;
    const std::int64_t total_seconds = floor_div(local, kMicrosPerSecond);
    const std::int64_t days = floor_div(total_seconds, kSecondsPerDay);
    const std::int64_t in_day = total_seconds - days * kSecondsPerDay;
    DateTime dt;
    dt.date = Date::from_days_since_epoch(days);
    dt.hour = static_cast<int>(in_day / 3600);
    dt.minute = static_cast<int>((in_day % 3600) / 60);
    dt.second = static_cast<int>(in_day % 60);
    dt.microsecond = static_cast<int>(local - total_seconds * kMicrosPerSecond);
    dt.utc_offset_seconds = offset_seconds;
    return dt;
}

DateTime DateTime::to_offset(int offset_seconds) const {
    // Same instant at another wall time; a naive value is read as UTC first.
    return from_epoch_microseconds(epoch_microseconds(), offset_seconds);
}

DateTime DateTime::add_seconds(std::int64_t seconds) const {
    // The offset stays as it was, and a naive value stays naive.
    return from_epoch_microseconds(epoch_microseconds() + seconds * kMicrosPerSecond, utc_offset_seconds);
}

std::string DateTime::isoformat() const {
    // Written digit by digit: scans format one of these per file.
    char buf[40];
    char* p = buf;
    // put writes exactly width digits, zero-padded, and assumes value is non-negative and fits.
    auto put = [&p](int value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            p[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        p += width;
    };
    put(date.year, 4);
    *p++ = '-';
    put(date.month, 2);
    *p++ = '-';
    put(date.day, 2);
    *p++ = 'T';
    put(hour, 2);
    *p++ = ':';
    put(minute, 2);
    *p++ = ':';
    put(second, 2);
    // Microseconds appear only when non-zero, and offset seconds only when the offset has them;
    // UTC prints as "+00:00" and -19800 as "-05:30".
    if (microsecond != 0) {
        *p++ = '.';
        put(microsecond, 6);
    }
    if (utc_offset_seconds) {
        int offset = *utc_offset_seconds;
        *p++ = offset < 0 ? '-' : '+';
        if (offset < 0) offset = -offset;
        put(offset / 3600, 2);
        *p++ = ':';
        put((offset % 3600) / 60, 2);
        if (offset % 60 != 0) {
            *p++ = ':';
            put(offset % 60, 2);
        }
    }
    return std::string(buf, p);
}

bool DateTime::operator==(const DateTime& other) const {
    // Naive and aware values are never equal; two aware ones are equal when they name the same
    // instant, even with different offsets.
    if (is_aware() != other.is_aware()) return false;
    return epoch_microseconds() == other.epoch_microseconds();
}

std::optional<DateTime> parse_iso_datetime(std::string_view text) {
    Reader r{text};
    const auto date = read_date(r);
    if (!date) return std::nullopt;
    DateTime dt;
    dt.date = *date;
    // A bare date gives naive midnight.
    if (r.done()) return dt;
    if (!(r.eat('T') || r.eat(' '))) return std::nullopt;
    if (!read_time(r, dt.hour, dt.minute, dt.second, dt.microsecond)) return std::nullopt;
    if (!r.done()) {
        const auto offset = read_offset(r);
        // Anything after the time must be a whole offset, strictly within ±24 hours.
        if (!offset || !r.done() || *offset <= -kSecondsPerDay || *offset >= kSecondsPerDay) return std::nullopt;
        dt.utc_offset_seconds = *offset;
    }
    return dt;
}

DateTime utc_now() {
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    return DateTime::from_epoch_microseconds(micros, 0);
}

DateTime checked_now(const NowProvider& now_provider) {
    // An empty provider falls back to the system clock in UTC, and a provider's naive result
    // throws ValueError.
    if (!now_provider) return utc_now();
    DateTime now = now_provider();
    if (!now.is_aware()) throw ValueError("now_provider must return an aware datetime");
    return now;
}

DateTime shanghai_now(const NowProvider& now_provider) {
    // The offset is fixed, so no daylight-saving rule applies.
    return checked_now(now_provider).to_offset(kShanghaiOffsetSeconds);
}

Date shanghai_today(const NowProvider& now_provider) { return shanghai_now(now_provider).date; }

int local_utc_offset_seconds(std::int64_t epoch_seconds) {
    const std::time_t t = static_cast<std::time_t>(epoch_seconds);
    std::tm tm{};
    // tm_gmtoff is the offset in force at that instant, so daylight saving is taken into account
    // per timestamp.
    localtime_r(&t, &tm);
    return static_cast<int>(tm.tm_gmtoff);
}

DateTime local_from_epoch_seconds(std::int64_t seconds, std::int64_t nanoseconds) {
    const int offset = local_utc_offset_seconds(seconds);
    DateTime dt = DateTime::from_epoch_microseconds(seconds * kMicrosPerSecond + nanoseconds / 1000, offset);
    // The offset is dropped after use, so the result is naive local wall time.
    dt.utc_offset_seconds.reset();
    return dt;
}

DateTime local_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // Floor division keeps the nanosecond remainder in 0..999999999 for times before 1970.
    return local_from_epoch_seconds(floor_div(nanos, 1'000'000'000), nanos - floor_div(nanos, 1'000'000'000) * 1'000'000'000);
}

void sleep_seconds(double seconds) {
    // Zero, negative and NaN durations return at once; fractions below a microsecond are
    // truncated.
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)));
}

}  // namespace tallwick
