/*
 * Carries single values between JSON and one prepared statement and keeps no state of its own.
 * bind_json fills a parameter before the statement is stepped; column_json turns a column of the
 * current row into JSON. step_all adds up column_cost over a row and charges its answer budget
 * first, so column_json runs just for rows that still fit.
 */
#include "core/store/sql_value.hpp"

#include <cmath>
#include <limits>

#include "core/common/utf8.hpp"

namespace station::store {

Status<> bind_json(sqlite3_stmt* stmt, int index, const Json& value) {
  int rc = SQLITE_OK;
  switch (value.type()) {
    case Json::value_t::null:
      rc = sqlite3_bind_null(stmt, index);
      break;
    case Json::value_t::boolean:
      rc = sqlite3_bind_int64(stmt, index, value.get<bool>() ? 1 : 0);
      break;
    case Json::value_t::number_integer:
      rc = sqlite3_bind_int64(stmt, index, value.get<std::int64_t>());
      break;
    // The JSON parser gives a plain non-negative integer this type, so an ordinary 5 comes through
    // here too.
    case Json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      // 9223372036854775807 still passes; one more is refused, as the cast below would turn it
      // into a negative number.
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(std::string(kIntegerOverflowText));
      rc = sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(n));
      break;
    }
    case Json::value_t::number_float:
      rc = sqlite3_bind_double(stmt, index, value.get<double>());
      break;
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so `value` need not outlive
      // it. The explicit length keeps a NUL inside the text.
      rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    default:  // array, object, binary
      return fail(std::string(kNotScalarText));
  }
  if (rc != SQLITE_OK) return fail(std::string(sqlite3_errstr(rc)));
  return ok_status();
}

Json integer_json(std::int64_t v) {
  if (v >= -kMaxSafeInteger && v <= kMaxSafeInteger) return v;
  return std::to_string(v);
}

Json column_json(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return integer_json(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt, col);
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case SQLITE_TEXT: {
      // The text is fetched before its length, so that the length counts the bytes of the form
      // just returned.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      const int n = sqlite3_column_bytes(stmt, col);
      return valid_utf8(std::string_view(p ? p : "", p ? static_cast<std::size_t>(n) : 0));
    }
    case SQLITE_BLOB: {
      // An empty blob gives a null pointer and length 0; the loop then reads nothing and the
      // answer is [].
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, col));
      const int n = sqlite3_column_bytes(stmt, col);
      Json bytes = Json::array();
      for (int i = 0; i < n; ++i) bytes.push_back(static_cast<unsigned>(p[i]));
      return bytes;
    }
    default:
      return nullptr;
  }
}

// In a column named "id", the text "abc" costs 64 + 2 + 3 = 69 and a blob of three bytes 64 + 2 +
// 3 * 16 = 114. NULL and numbers cost just the cell and the name.
std::size_t column_cost(sqlite3_stmt* stmt, int col, std::string_view name) {
  std::size_t cost = kCellCost + name.size();
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_TEXT:
      // The database's text is UTF-8, so asking its length converts nothing.
      cost += static_cast<std::size_t>(sqlite3_column_bytes(stmt, col));
      break;
    case SQLITE_BLOB:
      cost += static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)) * kBlobByteCost;
      break;
    default:
      break;
  }
  return cost;
}

// The qualified name is needed: a plain valid_utf8 would find this function again and recurse
// without end.
std::string valid_utf8(std::string_view text) { return station::valid_utf8(text); }

}  // namespace station::store
