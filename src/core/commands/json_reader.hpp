#pragma once
// Reading command arguments from the page.
//
// A plain JSON parse keeps the last of two equal keys without a word; the
// command surface treats a field given twice as an error, so the reader
// stops at the first repeated key and remembers where it was (as a JSON
// pointer); the argument reader then refuses the call. Stopping there keeps
// a hostile body from making the reader hold one pointer per repetition.
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"

namespace station {

// Objects keep their keys in the order they were written: answers such as
// the update candidate and the enrolment record list their fields in the
// order peers expect.
using Json = nlohmann::ordered_json;

struct ParsedJson {
  Json value;  // null when the parse stopped at a repeated key
  // The JSON pointer of the first repeated key; at most one entry, since
  // the reader stops there.
  std::vector<std::string> duplicate_keys;
};

// Arrays and objects nest at most this deep; the page never needs more than
// a few levels, and a deeper text is refused before it is parsed.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses text; only white space may surround the value (a NUL byte or a
// byte order mark is none). A syntax error answers the parser's own
// description, as valid UTF-8 even where it quotes a broken character.
Result<ParsedJson> parse_json_checked(std::string_view text);

// The argument (the first token of a JSON pointer, unescaped) that holds
// `pointer`.
std::string top_level_key(const std::string& pointer);

// True when a repeated key was seen at `pointer` or anywhere below it.
bool has_duplicate_under(const ParsedJson& parsed, const std::string& pointer);

// The first repeated key at or below `pointer`, for error texts.
std::string first_duplicate_under(const ParsedJson& parsed, const std::string& pointer);

enum class UnknownKeys { Ignore, Refuse };

struct FieldSpec {
  std::string_view name;
  bool required = true;
};

// Brings a record to its object form. A record may arrive as an object or as
// an array of its field values in declaration order (exactly as many values
// as fields). Required fields must be present; unknown keys are dropped or
// refused as the record's owner decides. Answers the reason on failure.
Result<Json> normalize_record(const Json& value, std::initializer_list<FieldSpec> fields,
                              UnknownKeys unknown);

// Small typed readers that answer a reason text on a mismatch.
Result<std::string> read_text(const Json& v);
Result<bool> read_bool(const Json& v);
Result<std::uint32_t> read_u32(const Json& v);
Result<std::uint16_t> read_u16(const Json& v);
Result<std::int64_t> read_i64(const Json& v);

}  // namespace station
