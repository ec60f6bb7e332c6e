#include "core/commands/json_reader.hpp"

#include <gtest/gtest.h>

namespace station {
namespace {

TEST(JsonReader, RemembersRepeatedKeysWherever_TheyAre) {
  auto parsed = parse_json_checked(R"({"a":1,"cfg":{"x":1,"x":2},"list":[{"k":1},{"k":1,"k":2}],"a":3})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->duplicate_keys,
            (std::vector<std::string>{"/cfg/x", "/list/1/k", "/a"}));
  EXPECT_TRUE(has_duplicate_under(*parsed, "/cfg"));
  EXPECT_TRUE(has_duplicate_under(*parsed, "/list"));
  EXPECT_FALSE(has_duplicate_under(*parsed, "/c"));  // a prefix of "/cfg" is not under it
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
  auto a = normalize_record(Json::parse(R"(["m",null])"), {{"id"}, {"name", false}}, UnknownKeys::Ignore);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, Json::parse(R"({"id":"m"})"));
}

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
