/*
 * Tests for the JSON layer: dump under each JsonFormat, escaping and UTF-8 repair, the strict type
 * predicates and member lookup, and parse_json's single error message.
 */
#include "base/json.h"

#include "base/errors.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

// Keys appear as b, a, c in the text. Every layout but the sorted one keeps that order.
const Json kSample = Json::parse(R"({"b": [1, 2.5, true, null], "a": {"名": "日报"}, "c": {}})");

TEST(JsonDump, WritesEachLayoutOfOurFormats) {
    struct Case {
        const char* name;
        JsonFormat format;
        const char* expected;
    };
    // The two hand-built formats switch on key sorting and the escaping of non-ASCII characters.
    const Case cases[] = {
        {"compact", JsonFormat::compact(), R"({"b":[1,2.5,true,null],"a":{"名":"日报"},"c":{}})"},
        {"spaced", JsonFormat::spaced(), R"({"b": [1, 2.5, true, null], "a": {"名": "日报"}, "c": {}})"},
        {"sorted", {-1, ", ", ": ", true, false}, R"({"a": {"名": "日报"}, "b": [1, 2.5, true, null], "c": {}})"},
        {"ascii", {-1, ",", ":", false, true},
         R"({"b":[1,2.5,true,null],"a":{"\u540d":"\u65e5\u62a5"},"c":{}})"},
        {"pretty", JsonFormat::pretty(),
         "{\n  \"b\": [\n    1,\n    2.5,\n    true,\n    null\n  ],\n  \"a\": {\n    \"名\": \"日报\"\n  },\n"
         "  \"c\": {}\n}"},
    };
    for (const Case& c : cases) EXPECT_EQ(dump(kSample, c.format), c.expected) << c.name;
}

TEST(JsonDump, EscapesControlCharactersAndRepairsBadUtf8) {
    EXPECT_EQ(dump(Json("a\"\n\x01")), R"("a\"\n\u0001")");
    // An invalid byte becomes the replacement character U+FFFD. A whole-valued double keeps its
    // .0.
    EXPECT_EQ(dump(Json(std::string("a\xFF"))), "\"a\xEF\xBF\xBD\"");
    EXPECT_EQ(dump(Json(1.0)), "1.0");
}

TEST(JsonTypes, PredicatesAreStrict) {
    const Json j = Json::parse(R"({"b": true, "i": 3, "f": 3.0, "s": "3"})");
    // A boolean is neither an integer nor a number, and 3.0 is a fraction rather than an integer.
    EXPECT_FALSE(is_integer(j["b"]));
    EXPECT_FALSE(is_number(j["b"]));
    EXPECT_TRUE(is_integer(j["i"]));
    EXPECT_FALSE(is_fraction(j["i"]));
    EXPECT_TRUE(is_fraction(j["f"]));
    EXPECT_FALSE(is_integer(j["f"]));
    EXPECT_FALSE(is_number(j["s"]));
    EXPECT_TRUE(member(j, "missing").is_null());
    // member on a non-object gives null instead of failing.
    EXPECT_TRUE(member(Json(5), "i").is_null());
}

TEST(JsonParse, RejectsMalformedTextWithAFixedMessage) {
    EXPECT_EQ(parse_json(R"({"a": 1})")["a"], 1);
    try {
        parse_json("{\"a\": ");
        FAIL();
    } catch (const ValueError& e) {
        // The message is the same whatever the malformed input.
        EXPECT_STREQ(e.what(), "invalid JSON");
    }
}

}  // namespace
}  // namespace tallwick
