#pragma once
// Reading command arguments from the page.
//
// A plain JSON parse keeps the last of two equal keys without a word; the
// command surface treats a field given twice as an error, so the reader
// remembers where duplicates were seen (as JSON pointers) and the argument
// reader refuses any argument that contains one.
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
  Json value;
  std::vector<std::string> duplicate_keys;  // JSON pointers of repeated keys
};

// Parses text; a syntax error answers the parser's own description.
Result<ParsedJson> parse_json_checked(std::string_view text);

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
