/*
 * Tests the YAML reader: resolve_plain_scalar's YAML 1.1 typing of unquoted text, parse_yaml's
 * building of Json from documents with tags, anchors and aliases, and the kind string each
 * YamlError carries. Texts where a comma begins a token outside a flow collection are refused
 * before parsing, while the commas YAML allows still parse.
 */
#include "config/yaml_reader.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tallwick {
namespace {

// Traces: 0x1F gives 31, 017 is octal 15, 0b101 gives 5 and 1_000 gives 1000, but 08080 stays text
// because 8 is not an octal digit and 1e5 stays text because a YAML 1.1 float needs a dot; y,
// 18:00, a date and TRUE with a trailing space stay text too.
TEST(YamlScalars, PlainScalarsResolveAsYaml11) {
    struct Case {
        const char* text;
        Json expected;
    };
    const Case cases[] = {
        {"yes", true},   {"No", false},     {"ON", true},        {"off", false},     {"True", true},
        {"~", nullptr},  {"null", nullptr}, {"", nullptr},       {"42", 42},         {"-7", -7},
        {"0x1F", 31},    {"017", 15},       {"0b101", 5},        {"1_000", 1000},    {"8080.0", 8080.0},
        {"0.5", 0.5},    {"1.", 1.0},       {".5", 0.5},         {"1.0e+3", 1000.0}, {"08080", "08080"},
        {"1e5", "1e5"},  {"18:00", "18:00"}, {"y", "y"},          {"TRUE ", "TRUE "}, {"2025-01-01", "2025-01-01"},
    };
    for (const Case& c : cases) {
        const Json v = resolve_plain_scalar(c.text);
        EXPECT_EQ(v, c.expected) << c.text;
        // The type is compared too, so 8080.0 must stay a float and not pass as the integer 8080.
        EXPECT_EQ(v.type(), c.expected.type()) << c.text;
    }
    // Checked apart from the table because NaN never equals itself.
    EXPECT_TRUE(std::isinf(resolve_plain_scalar("-.inf").get<double>()));
    EXPECT_TRUE(std::isnan(resolve_plain_scalar(".NaN").get<double>()));
}

TEST(YamlDocuments, QuotedScalarsStayText) {
    // Quoting or !!str keeps text, while an explicit !!int converts even the quoted '12'.
    const Json doc = parse_yaml("a: 'yes'\nb: \"8080\"\nc: 'null'\nd: !!str 12\ne: !!int '12'\nf: 18:00\n");
    EXPECT_EQ(doc["a"], "yes");
    EXPECT_EQ(doc["b"], "8080");
    EXPECT_EQ(doc["c"], "null");
    EXPECT_EQ(doc["d"], "12");
    EXPECT_EQ(doc["e"], 12);
    EXPECT_EQ(doc["f"], "18:00");
}

TEST(YamlDocuments, StructureAndErrorKinds) {
    // The alias yields the anchored mapping's content, a key with no value is null, and an empty
    // document parses to null.
    const Json doc = parse_yaml("list:\n  - 1\n  - x\nmap: {k: v}\nempty:\nanchor: &a {n: 1}\nalias: *a\n");
    EXPECT_EQ(doc["list"], Json::array({1, "x"}));
    EXPECT_EQ(doc["map"]["k"], "v");
    EXPECT_TRUE(doc["empty"].is_null());
    EXPECT_EQ(doc["alias"]["n"], 1);
    EXPECT_TRUE(parse_yaml("").is_null());

    auto kind = [](const char* text) {
        try {
            parse_yaml(text);
        } catch (const YamlError& e) {
            return e.kind();
        }
        return std::string("(parsed)");
    };
    // An unclosed flow list is a ParserError; an unknown tag and a list used as a mapping key are
    // ConstructorErrors.
    EXPECT_EQ(kind("a: [1"), "ParserError");
    EXPECT_EQ(kind("a: !!python/object x"), "ConstructorError");
    EXPECT_EQ(kind("? [1, 2]\n: v\n"), "ConstructorError");
}

// Inputs the fuzzer found that made the YAML library loop for ever (and allocate without end):
// a comma that begins a token outside a flow collection. They are refused before parsing; the
// commas YAML allows still parse.
TEST(YamlDocuments, TextsThatHangTheParserAreRefusedFirst) {
    auto kind = [](const std::string& text) {
        try {
            parse_yaml(text);
        } catch (const YamlError& e) {
            return e.kind();
        }
        return std::string("(parsed)");
    };
    for (const std::string& refused : {std::string(","), std::string(" ,x"), std::string("\"x\","),
                                       std::string("- a\n, b"), std::string("a: 1\n  # c\n, tmp\n"),
                                       std::string("a: 'x' ,y")}) {
        EXPECT_EQ(kind(refused), "ParserError") << refused;
    }
    // A NUL byte or another control character fails as a ReaderError.
    EXPECT_EQ(kind(std::string("a: 1\0b", 6)), "ReaderError");
    EXPECT_EQ(kind("a: \x01"), "ReaderError");
    // Commas inside flow collections, quotes, block scalars or comments, or after text in a plain
    // scalar, still parse.
    for (const std::string& fine : {std::string("a: x, y"), std::string("a: [1, 2]"), std::string("a: {k: 1, j: 2}"),
                                    std::string("a: |\n  , text\nb: 1"), std::string("a: 'x, y'"),
                                    std::string("# , comment\na: 1"), std::string("a: \"q\" # , note"),
                                    std::string("a: \"it's, fine\""), std::string("a: ['x]', y]"),
                                    std::string("a: >\n  one,\n  two\n")}) {
        EXPECT_EQ(kind(fine), "(parsed)") << fine;
    }
    // The literal block keeps its leading comma and the final newline.
    EXPECT_EQ(parse_yaml("a: |\n  , text\nb: 1")["a"], ", text\n");
}

}  // namespace
}  // namespace tallwick
