#include "core/store/sql_connection.hpp"

#include <limits>

#include "core/store/sql_value.hpp"
#include "core/store/white_space.hpp"

namespace station::store {

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& file, Create create) {
  int flags = SQLITE_OPEN_READWRITE;
  if (create == Create::Yes) flags |= SQLITE_OPEN_CREATE;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  std::unique_ptr<Connection> conn(raw ? new Connection(raw) : nullptr);
  if (rc != SQLITE_OK) return fail(conn ? conn->error_message() : std::string(sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) return fail(conn->error_message());
  if (auto on = conn->exec("PRAGMA foreign_keys = ON"); !on) return fail(on.error());
  // SQLite opens lazily; reading the schema makes a bad file fail now.
  if (auto read = conn->exec("SELECT count(*) FROM sqlite_master"); !read) return fail(read.error());
  // A write-protected file is opened read-only without a word.
  if (sqlite3_db_readonly(raw, "main") == 1) return fail("the database file is read-only");
  return conn;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

std::string Connection::error_message() const { return valid_utf8(sqlite3_errmsg(db_)); }

Status<> Connection::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(error_message());
  return ok_status();
}

namespace {

std::string count_text(std::size_t needed, std::size_t given, bool at_least) {
  return "wrong number of values: the query needs " + std::string(at_least ? "at least " : "") +
         std::to_string(needed) + ", " + std::to_string(given) + " given";
}

}  // namespace

Status<> bind_values(sqlite3_stmt* stmt, const Json* values, std::size_t count) {
  const auto params = static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt));
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= params) return fail(count_text(params, count, false));
    if (auto bound = bind_json(stmt, static_cast<int>(i + 1), values[i]); !bound) return bound;
  }
  if (count < params) return fail(count_text(params, count, false));
  return ok_status();
}

Result<std::int64_t> step_all(sqlite3* db, sqlite3_stmt* stmt, Json* rows) {
  const sqlite3_int64 before = sqlite3_total_changes64(db);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (!rows) continue;
    Json row = Json::object();
    const int cols = sqlite3_column_count(stmt);
    for (int c = 0; c < cols; ++c) {
      const char* name = sqlite3_column_name(stmt, c);
      row[valid_utf8(name ? name : "")] = column_json(stmt, c);
    }
    rows->push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return fail(valid_utf8(sqlite3_errmsg(db)));
  // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE, so
  // a statement that is none of these would report an earlier statement's
  // rows; the connection's running total tells whether this one wrote.
  if (sqlite3_total_changes64(db) == before) return std::int64_t{0};
  return static_cast<std::int64_t>(sqlite3_changes64(db));
}

bool is_blank_sql(std::string_view tail) {
  while (!tail.empty()) {
    if (tail.front() == ';') {
      tail.remove_prefix(1);
    } else if (std::size_t n = white_space_prefix(tail)) {
      tail.remove_prefix(n);
    } else if (tail.starts_with("--")) {
      const auto eol = tail.find('\n');
      tail.remove_prefix(eol == std::string_view::npos ? tail.size() : eol + 1);
    } else if (tail.starts_with("/*")) {
      const auto close = tail.find("*/", 2);
      tail.remove_prefix(close == std::string_view::npos ? tail.size() : close + 2);
    } else {
      return false;
    }
  }
  return true;
}

Result<TextOutcome> run_text(Connection& conn, std::string_view sql, const std::vector<Json>& values,
                             bool collect_rows) {
  sqlite3* db = conn.handle();
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("the query is too long");
  TextOutcome out;
  std::size_t used = 0;
  const char* p = sql.data();
  const char* const end = sql.data() + sql.size();
  while (p < end && !is_blank_sql(std::string_view(p, static_cast<std::size_t>(end - p)))) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &raw, &tail) != SQLITE_OK)
      return fail(conn.error_message());
    StatementPtr stmt(raw);
    // SQLite stops reading at a NUL byte and would then make no progress.
    if (tail == p) return fail("the query holds a NUL character");
    p = tail;
    if (!raw) continue;
    const auto params = static_cast<std::size_t>(sqlite3_bind_parameter_count(raw));
    const std::size_t remaining = values.size() - used;
    const bool last = is_blank_sql(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (params > remaining) return fail(count_text(used + params, values.size(), !last));
    if (last && params < remaining) return fail(count_text(used + params, values.size(), false));
    if (auto bound = bind_values(raw, values.data() + used, params); !bound) return fail(bound.error());
    used += params;
    auto changed = step_all(db, raw, collect_rows ? &out.rows : nullptr);
    if (!changed) return fail(changed.error());
    out.changes += *changed;
  }
  if (used != values.size()) return fail(count_text(used, values.size(), false));
  return out;
}

}  // namespace station::store
