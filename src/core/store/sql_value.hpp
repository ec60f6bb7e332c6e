#pragma once
// How JSON values from the page meet SQLite values, in both directions. The
// SQL facility and the atomic executor bind with the same rules, so a value
// means the same thing whichever route a write takes.
//
// Binding (JSON -> SQLite parameter):
//   null                                   -> NULL
//   true / false                           -> INTEGER 1 / 0
//   integer from -2^63 to 2^63-1           -> INTEGER
//   integer above 2^63-1 (up to 2^64-1)    -> refused (kIntegerOverflowText)
//   number with a fraction or an exponent  -> REAL
//   string                                 -> TEXT
//   array or object                        -> refused (kNotScalarText)
//   A number too large for 64 bits even unsigned is already a double when it
//   is parsed, and binds as REAL like any other non-integral number.
//
// Reading (SQLite column -> JSON for the page):
//   NULL     -> null
//   INTEGER  -> a JSON number when it lies within +-(2^53-1), the range a
//               page's JSON.parse keeps exactly; outside that range, its
//               decimal text as a JSON string ("9223372036854775807"), so the
//               value is never rounded on its way to the page
//   REAL     -> a JSON number; the infinities, which JSON cannot carry, -> null
//   TEXT     -> a JSON string; byte sequences that are not UTF-8 are replaced
//               by U+FFFD (JSON text must be UTF-8)
//   BLOB     -> an array of byte values 0..255
// A large integer that comes back as a decimal string may be sent again as a
// string: it binds as TEXT, and a column of INTEGER affinity stores it as the
// same INTEGER.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/commands/json_reader.hpp"
#include "core/common/result.hpp"

namespace station::store {

inline constexpr std::string_view kIntegerOverflowText = "station transaction integer overflow";
inline constexpr std::string_view kNotScalarText = "station transaction values must be scalar";

// The largest magnitude a JSON number keeps exactly on the page.
inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

// Binds `value` to parameter `index` (1-based). Fails with one of the two
// texts above, or with SQLite's message when the bind itself fails.
Status<> bind_json(sqlite3_stmt* stmt, int index, const Json& value);

// The value of column `col` of the current row.
Json column_json(sqlite3_stmt* stmt, int col);

// Roughly what each part of a select's answer holds in memory once it is a
// JSON value: a row (its object and its place in the list), a cell (its
// name and value beside the bytes of a text), and a byte of a blob, which
// becomes a JSON number of its own.
inline constexpr std::size_t kRowCost = 64;
inline constexpr std::size_t kCellCost = 64;
inline constexpr std::size_t kBlobByteCost = 16;

// What column `col` of the current row, named `name`, adds to an answer,
// found without reading the value itself (a zeroblob stays unexpanded).
std::size_t column_cost(sqlite3_stmt* stmt, int col, std::string_view name);

// An integer as the page receives it (number or decimal string).
Json integer_json(std::int64_t v);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace station::store
