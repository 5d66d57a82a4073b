/*
 * Tests the date and time helpers. parse_date accepts only real dates in the extended YYYY-MM-DD
 * form, while parse_iso_date also takes the basic and week-date forms. DateTime keeps an optional
 * UTC offset, converts between offsets without changing the instant, and is compared by instant.
 * The Shanghai clock helpers read "now" from an injectable NowProvider, which must return an aware
 * value. The at helper turns each literal into a DateTime so that a bad literal fails loudly.
 */
#include "base/time.h"

#include "base/errors.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

// Throws when parsing fails, so a bad literal stops the test at once instead of dereferencing an
// empty optional.
DateTime at(const char* iso) {
    auto dt = parse_iso_datetime(iso);
    if (!dt) throw std::runtime_error(std::string("bad fixture ") + iso);
    return *dt;
}

TEST(Dates, OnlyRealCalendarDatesParse) {
    EXPECT_EQ(parse_date("2024-02-29")->to_string(), "2024-02-29");
    for (const char* bad : {"2025-02-29", "2025-02-30", "2025-13-01", "2025-1-01", "20250101", "2025-01-01 ",
                            "0000-01-01"}) {
        EXPECT_FALSE(parse_date(bad)) << bad;
    }
}

TEST(Dates, IsoFormsIncludeBasicAndWeekDates) {
    EXPECT_EQ(parse_iso_date("20250301")->to_string(), "2025-03-01");
    // ISO week 1 is the week that holds the year's first Thursday, so its Monday can fall in the
    // previous calendar year.
    EXPECT_EQ(parse_iso_date("2025-W01-1")->to_string(), "2024-12-30");
    // In the basic form, week 1 weekday 7 is the Sunday six days after that Monday.
    EXPECT_EQ(parse_iso_date("2025W017")->to_string(), "2025-01-05");
    // No ISO year has a week 54.
    EXPECT_FALSE(parse_iso_date("2025-W54-1"));
}

TEST(Dates, IsoWeeksAndWeekdays) {
    struct Case {
        const char* date;
        int iso_year, week, weekday;
    };
    const Case cases[] = {
        {"2025-01-19", 2025, 3, 7}, {"2024-12-30", 2025, 1, 1}, {"2021-01-03", 2020, 53, 7}, {"2026-12-31", 2026, 53, 4},
    };
    for (const Case& c : cases) {
        const Date d = *parse_date(c.date);
        EXPECT_EQ(d.iso_week(), std::make_pair(c.iso_year, c.week)) << c.date;
        EXPECT_EQ(d.iso_weekday(), c.weekday) << c.date;
    }
    EXPECT_TRUE(parse_date("2024-02-29")->is_last_day_of_month());
    EXPECT_EQ(parse_date("2024-12-31")->add_days(1).to_string(), "2025-01-01");
}

TEST(DateTimes, IsoFormatWritesMicrosecondsOnlyWhenNonZeroAndOffsetsWithColon) {
    EXPECT_EQ(at("2025-03-01T09:15:02.125+00:00").isoformat(), "2025-03-01T09:15:02.125000+00:00");
    EXPECT_EQ(at("2025-03-01T09:15:02Z").isoformat(), "2025-03-01T09:15:02+00:00");
    EXPECT_EQ(at("2025-03-01T09:15:02").isoformat(), "2025-03-01T09:15:02");
    // An offset written without a colon is output with one, and missing seconds are filled in as
    // :00.
    EXPECT_EQ(at("2025-03-01 09:15-0530").isoformat(), "2025-03-01T09:15:00-05:30");
    EXPECT_EQ(at("2025-03-01").isoformat(), "2025-03-01T00:00:00");
}

TEST(DateTimes, ParsingRejectsGarbage) {
    for (const char* bad : {"", "yesterday", "2025-03-01T25:00", "2025-03-01T09:60", "2025-03-01T09:15+24:00",
                            "2025-03-01T09:15:02.+00:00", "2025-03-01X09:15"}) {
        EXPECT_FALSE(parse_iso_datetime(bad)) << bad;
    }
}

TEST(DateTimes, ConversionKeepsTheInstant) {
    const DateTime utc = at("2024-12-31T16:00:00+00:00");
    const DateTime cst = utc.to_offset(kShanghaiOffsetSeconds);
    EXPECT_EQ(cst.isoformat(), "2025-01-01T00:00:00+08:00");
    // Equality compares instants, so the same moment at another offset is equal.
    EXPECT_EQ(cst, utc);
    // 00:00:00.5 at +08:00 is 16:00:00.5 UTC on the day before; taking off 600 seconds gives
    // 15:50:00.5.
    EXPECT_EQ(at("2025-01-01T00:00:00.5+08:00").add_seconds(-600).to_utc().isoformat(),
              "2024-12-31T15:50:00.500000+00:00");
}

TEST(Clock, ShanghaiDateFollowsUtcPlusEight) {
    const NowProvider provider = [] { return at("2024-12-31T16:00:00+00:00"); };
    EXPECT_EQ(shanghai_now(provider).isoformat(), "2025-01-01T00:00:00+08:00");
    EXPECT_EQ(shanghai_today(provider).to_string(), "2025-01-01");
    // 23:30 UTC plus eight hours is 07:30 on the next day, so the Shanghai date moves forward.
    EXPECT_EQ(shanghai_today([] { return at("2025-03-01T23:30:00+00:00"); }).to_string(), "2025-03-02");
    EXPECT_TRUE(shanghai_now().is_aware());
}

TEST(Clock, NaiveProviderIsRejected) {
    try {
        shanghai_now([] { return at("2025-03-01T10:00:00"); });
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "now_provider must return an aware datetime");
    }
}

TEST(Clock, LocalTimeIsNaive) {
    // The second argument is in nanoseconds: 125,000,000 ns prints as .125000 seconds.
    const DateTime local = local_from_epoch_seconds(0, 125'000'000);
    EXPECT_FALSE(local.is_aware());
    // Tests run with TZ=UTC.
    EXPECT_EQ(local.isoformat(), "1970-01-01T00:00:00.125000");
}

}  // namespace
}  // namespace tallwick
