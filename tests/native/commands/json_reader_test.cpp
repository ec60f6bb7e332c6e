/*
 * Checks the two stages that turn a call's text into usable arguments. Parsing yields either an
 * error text or a value together with the pointer of the first repeated key, which is left to the
 * caller to act on. Normalizing then brings a record, given as an object or as an array in field
 * order, to one object form, and small typed readers refuse values that do not fit. Hostile input
 * is part of the cases: deep nesting, stray bytes and long runs of repeated keys.
 */
#include "core/commands/json_reader.hpp"

#include <gtest/gtest.h>

#include "core/common/utf8.hpp"

namespace station {
namespace {

// A repeated key is no parse error: the result is ok and lists the place. Only /cfg/x is listed,
// because the repetitions of /list/1/k and /a come after it.
TEST(JsonReader, StopsAtTheFirstRepeatedKey) {
  auto parsed = parse_json_checked(R"({"a":1,"cfg":{"x":1,"x":2},"list":[{"k":1},{"k":1,"k":2}],"a":3})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->duplicate_keys, std::vector<std::string>{"/cfg/x"});
  EXPECT_TRUE(has_duplicate_under(*parsed, "/cfg"));
  EXPECT_FALSE(has_duplicate_under(*parsed, "/c"));  // a prefix of "/cfg" is not under it
  EXPECT_EQ(top_level_key("/cfg/x"), "cfg");
  // Cutting has to come before unescaping: a~1b is taken out and becomes a/b, while unescaping the
  // whole pointer first would yield just a.
  EXPECT_EQ(top_level_key("/a~1b/~0"), "a/b");
  auto nested = parse_json_checked(R"({"list":[{"k":1},{"k":1,"k":2}]})");
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested->duplicate_keys, std::vector<std::string>{"/list/1/k"});
}

TEST(JsonReader, RepeatedKeysDeepDownCostOnePointer) {
  // Each repetition used to keep the whole pointer of its place.
  std::string text;
  for (int i = 0; i < 200; ++i) text += "{\"k" + std::to_string(i) + "\":";
  text += "{";
  for (int i = 0; i < 20000; ++i) text += "\"x\":1,";
  text += "\"x\":1}";
  text += std::string(200, '}');
  auto parsed = parse_json_checked(text);
  ASSERT_TRUE(parsed.ok());
  // The innermost object holds x 20,001 times, which makes 20,000 repetitions, yet one pointer is
  // kept.
  ASSERT_EQ(parsed->duplicate_keys.size(), 1u);
  EXPECT_TRUE(parsed->duplicate_keys[0].ends_with("/k199/x"));
}

TEST(JsonReader, RefusesNestingPastTheLimitWithoutRecursing) {
  // Far past the limit, so that a parser going one call deeper per bracket would risk running out
  // of stack.
  const std::size_t deep = 40000;
  for (const auto& [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    std::string text;
    for (std::size_t i = 0; i < deep; ++i) text += open == '[' ? "[" : "{\"a\":";
    text += "1";
    text += std::string(deep, close);
    auto parsed = parse_json_checked(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().find("nest deeper than 256 levels"), std::string::npos) << parsed.error();
  }
  // Brackets inside a text do not count; the limit itself is taken.
  std::string at_limit = std::string(kMaxJsonDepth, '[') + "\"[[[{{{\"" + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json_checked(at_limit).ok());
  EXPECT_FALSE(parse_json_checked("[" + at_limit + "]").ok());
}

TEST(JsonReader, OnlyWhiteSpaceMayFollowTheValue) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes behind a NUL; a plain literal would be cut there, leaving the
  // first two cases as valid JSON.
  for (const std::string text : {"{\"name\":\"x\"}\0junk"s, "{\"name\":\"x\"}\0"s, "{\"name\":\"x\0\"}"s,
                                 "{\"name\":\"x\"} junk"s, "1 2"s}) {
    auto parsed = parse_json_checked(text);
    EXPECT_FALSE(parsed.ok()) << text;
  }
  EXPECT_NE(parse_json_checked("{}\n\0junk"s).error().find("line 2, column 1: unexpected NUL byte"), std::string::npos);
  EXPECT_TRUE(parse_json_checked(" \t\r\n{\"name\":\"x\"} \t\r\n").ok());
}

TEST(JsonReader, ErrorTextsAreValidUtf8) {
  // The parser quotes what it read last, which may be half a character.
  for (const char* text : {"\xC3\xA9", "{\"name\":\"\xFF\"}", "{\"name\":\"\xD0\"}", "\xFF", "[\"\xF0\x9F\"]"}) {
    auto parsed = parse_json_checked(text);
    ASSERT_FALSE(parsed.ok()) << text;
    // valid_utf8 serves as a check here: a text it returns unchanged needed no repair.
    EXPECT_EQ(valid_utf8(parsed.error()), parsed.error()) << text;
    EXPECT_NO_THROW((void)Json(parsed.error()).dump()) << text;
  }
}

TEST(JsonReader, EscapesPointerTokens) {
  auto parsed = parse_json_checked(R"({"a/b":{"~":1,"~":2}})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->duplicate_keys, std::vector<std::string>{"/a~1b/~0"});
}

TEST(JsonReader, SyntaxErrorIsAValue) {
  // Only white space may surround the value; a byte order mark is none.
  for (const char* text : {"{\"a\":", "\xEF\xBB\xBF{\"a\": 1}", "{\"a\": 1} \xEF\xBB\xBF"}) {
    auto parsed = parse_json_checked(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_NE(parsed.error().find("parse error at line 1, column"), std::string::npos) << parsed.error();
  }
}

TEST(NormalizeRecord, ObjectAndArrayForms) {
  struct Case {
    const char* input;
    bool ok;
    const char* expected_or_reason;
  };
  const Case cases[] = {
      {R"({"baud":9600,"port":"COM1"})", true, R"({"port":"COM1","baud":9600})"},
      {R"(["COM1",9600])", true, R"({"port":"COM1","baud":9600})"},
      {R"(["COM1"])", false, "invalid length 1"},
      {R"(["COM1",9600,1])", false, "invalid length 3"},
      {R"({"port":"COM1"})", false, "missing field `baud`"},
      {R"({"port":"COM1","baud":9600,"extra":1})", false, "unknown field `extra`"},
      {R"("COM1")", false, "expected a record"},
  };
  for (const auto& c : cases) {
    // The order of the fields says that position 0 of an array is port and position 1 is baud.
    auto v = normalize_record(Json::parse(c.input), {{"port"}, {"baud"}}, UnknownKeys::Refuse);
    EXPECT_EQ(v.ok(), c.ok) << c.input;
    if (v.ok()) EXPECT_EQ(*v, Json::parse(c.expected_or_reason)) << c.input;
    else EXPECT_NE(v.error().find(c.expected_or_reason), std::string::npos) << c.input << ": " << v.error();
  }
}

TEST(NormalizeRecord, OptionalFieldsAndIgnoredKeys) {
  auto v = normalize_record(Json::parse(R"({"id":"m","extra":true})"), {{"id"}, {"name", false}},
                            UnknownKeys::Ignore);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, Json::parse(R"({"id":"m"})"));
  // A null in an optional position counts as absent, so the result has no name key at all.
  auto a = normalize_record(Json::parse(R"(["m",null])"), {{"id"}, {"name", false}}, UnknownKeys::Ignore);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, Json::parse(R"({"id":"m"})"));
}

// Values just past a type's range must fail, not wrap: cut to 32 bits, 4294967296 would read as 0
// and -1 as 4294967295. Nor is a number taken as text, or the text "true" as a boolean.
TEST(TypedReaders, RefuseWhatDoesNotFit) {
  EXPECT_TRUE(read_u32(Json(4294967295u)).ok());
  EXPECT_FALSE(read_u32(Json(4294967296ull)).ok());
  EXPECT_FALSE(read_u32(Json(-1)).ok());
  EXPECT_FALSE(read_u32(Json(9600.5)).ok());
  EXPECT_FALSE(read_u16(Json(65536)).ok());
  EXPECT_FALSE(read_text(Json(1)).ok());
  EXPECT_FALSE(read_bool(Json("true")).ok());
  EXPECT_EQ(*read_i64(Json(-5)), -5);
  EXPECT_FALSE(read_i64(Json(9223372036854775808ull)).ok());
}

}  // namespace
}  // namespace station
