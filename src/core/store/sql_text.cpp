// Running a text of statements on one connection: binding the values,
// stepping each statement into rows within the answer budget, playing the
// text's own transaction controls, and keeping prepared statements.
#include <limits>
#include <utility>

#include "core/store/sql_connection.hpp"
#include "core/store/sql_value.hpp"
#include "core/store/sql_words.hpp"
#include "core/store/white_space.hpp"

namespace station::store {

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

Result<std::int64_t> step_all(sqlite3* db, sqlite3_stmt* stmt, Json* rows, AnswerBudget* budget) {
  const sqlite3_int64 before = sqlite3_total_changes64(db);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (!rows) continue;
    const int cols = sqlite3_column_count(stmt);
    if (budget) {
      // Counted before any value is read out, so a huge one is refused
      // before it is copied, let alone turned into JSON.
      std::size_t cost = kRowCost;
      for (int c = 0; c < cols; ++c) {
        const char* name = sqlite3_column_name(stmt, c);
        cost += column_cost(stmt, c, name ? name : "");
      }
      if (!budget->take(cost)) {
        sqlite3_reset(stmt);
        return fail(answer_limit_text(budget->limit));
      }
    }
    Json row = Json::object();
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

namespace {

constexpr const char* kCallSavepoint = "SAVEPOINT station_call";
constexpr const char* kTextSavepoint = "SAVEPOINT station_text";
constexpr const char* kReleaseCall = "RELEASE station_call";

// What the page's text has opened and not yet closed: a BEGIN, and its own
// savepoints (innermost last).
struct TextState {
  bool begun = false;
  std::vector<std::string> savepoints;
  bool open() const { return begun || !savepoints.empty(); }
};

// Keeps track of the page's own savepoints once their statement ran.
void note_savepoint(TextState& state, const StatementControl& control) {
  if (control.kind == Control::Savepoint) state.savepoints.push_back(control.savepoint);
  if (control.kind == Control::Release) {
    for (auto i = state.savepoints.size(); i-- > 0;) {
      if (state.savepoints[i] == control.savepoint) {
        state.savepoints.resize(i);
        break;
      }
    }
  }
}

// Plays a BEGIN, COMMIT or ROLLBACK of the page's text on a nested
// savepoint, so that it means what it says inside the call's own savepoint.
Status<> play_control(Connection& conn, Control control, TextState& state) {
  bool& text_open = state.begun;
  switch (control) {
    case Control::Begin:
      if (state.open()) return fail("cannot start a transaction within a transaction");
      if (auto opened = conn.exec(kTextSavepoint); !opened) return opened;
      text_open = true;
      return ok_status();
    case Control::Commit:
      if (!text_open) return fail("cannot commit - no transaction is active");
      text_open = false;
      state.savepoints.clear();  // ended with the transaction they were in
      return conn.exec("RELEASE station_text");
    case Control::Rollback:
      if (!text_open) return fail("cannot rollback - no transaction is active");
      text_open = false;
      state.savepoints.clear();
      if (auto undone = conn.exec("ROLLBACK TO station_text"); !undone) return undone;
      return conn.exec("RELEASE station_text");
    default:
      break;
  }
  return ok_status();
}

// A lock held by another connection (or another statement of this one).
bool is_lock_error(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// Statements whose prepared form SQLite checks against the schema each time
// it runs (and prepares again when the schema changed), so keeping them is
// safe; a pragma's answer, for one, may be fixed when it is prepared.
bool is_keepable(std::string_view sql) {
  while (!sql.empty()) {
    if (std::size_t n = white_space_prefix(sql)) {
      sql.remove_prefix(n);
    } else if (sql.starts_with("--")) {
      const auto eol = sql.find('\n');
      sql.remove_prefix(eol == std::string_view::npos ? sql.size() : eol + 1);
    } else if (sql.starts_with("/*")) {
      const auto close = sql.find("*/", 2);
      sql.remove_prefix(close == std::string_view::npos ? sql.size() : close + 2);
    } else {
      break;
    }
  }
  std::size_t n = 0;
  while (n < sql.size() && ((sql[n] >= 'a' && sql[n] <= 'z') || (sql[n] >= 'A' && sql[n] <= 'Z'))) ++n;
  const std::string word = lower_ascii(sql.substr(0, n));
  for (std::string_view keepable : {"select", "insert", "update", "delete", "replace", "with", "values"})
    if (word == keepable) return true;
  return false;
}

// True for a statement that only reads and answers the same on any of the
// facility's connections: a select, not a pragma (the connection's own
// settings, such as its busy timeout, differ) nor a question about what this
// connection last changed.
bool answers_alike(sqlite3_stmt* stmt) {
  if (!sqlite3_stmt_readonly(stmt)) return false;
  const std::string_view text = sqlite3_sql(stmt);
  if (!is_keepable(text)) return false;
  const std::string lower = lower_ascii(text);
  for (std::string_view word : {"pragma", "changes", "last_insert_rowid"})
    if (lower.find(word) != std::string::npos) return false;
  return true;
}

// A statement is reset once it ran, so that it holds no read of the file
// while it is kept and lets go of its bound values.
struct ResetAfterUse {
  sqlite3_stmt* stmt;
  ~ResetAfterUse() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

Result<TextOutcome> run_statements(Connection& conn, std::string_view sql, const std::vector<Json>& values,
                                   bool collect_rows, TextState& state) {
  sqlite3* db = conn.handle();
  TextOutcome out;
  AnswerBudget budget{conn.answer_limit()};
  std::size_t used = 0;
  const char* p = sql.data();
  const char* const end = sql.data() + sql.size();
  while (p < end && !is_blank_sql(std::string_view(p, static_cast<std::size_t>(end - p)))) {
    // Many short statements never reach the progress handler's count.
    if (conn.reads_only() && conn.past_budget()) {
      conn.give_up();
      return fail("the text ran out of its budget here");
    }
    const bool whole_text = p == sql.data();
    // A text of one statement that ran here before skips the parser.
    sqlite3_stmt* raw = whole_text ? conn.kept_statement(sql) : nullptr;
    const bool kept = raw != nullptr;
    StatementPtr stmt;
    StatementControl control;
    if (kept) {
      p = end;
    } else {
      const char* tail = nullptr;
      // A prepare may read the schema again (another connection changed
      // it), which the progress handler times like a statement: under this
      // statement's limits, not the last one's long-passed deadline.
      conn.start_statement();
      const int rc = sqlite3_prepare_v3(db, p, static_cast<int>(end - p), whole_text ? SQLITE_PREPARE_PERSISTENT : 0,
                                        &raw, &tail);
      auto refusal = conn.take_refusal();
      control = conn.take_control();
      if (rc != SQLITE_OK) {
        if (conn.reads_only() && is_lock_error(rc)) conn.give_up();
        return fail(refusal ? *refusal : conn.error_message());
      }
      stmt.reset(raw);
      // SQLite stops reading at a NUL byte and would then make no progress.
      if (tail == p) return fail("the query holds a NUL character");
      p = tail;
      if (!raw) continue;
      if (is_vacuum_into(sqlite3_sql(raw))) return fail("VACUUM INTO is not allowed on the station database");
    }
    ResetAfterUse reset{raw};
    if (conn.reads_only() && !answers_alike(raw)) {
      conn.give_up();
      return fail("the text writes, and is given up here");
    }
    const auto params = static_cast<std::size_t>(sqlite3_bind_parameter_count(raw));
    const std::size_t remaining = values.size() - used;
    const bool last = is_blank_sql(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (params > remaining) return fail(count_text(used + params, values.size(), !last));
    if (last && params < remaining) return fail(count_text(used + params, values.size(), false));
    if (control.kind == Control::Begin || control.kind == Control::Commit || control.kind == Control::Rollback) {
      if (auto played = play_control(conn, control.kind, state); !played) return fail(played.error());
      continue;
    }
    if (auto bound = bind_values(raw, values.data() + used, params); !bound) return fail(bound.error());
    used += params;
    conn.start_statement();
    auto changed = step_all(db, raw, collect_rows ? &out.rows : nullptr, &budget);
    if (kept) {
      // SQLite may have prepared the statement again for a changed schema;
      // what the rules noted then belongs to no later statement.
      (void)conn.take_refusal();
      (void)conn.take_control();
    }
    if (!changed) {
      if (conn.reads_only() && (conn.timed_out() || is_lock_error(sqlite3_errcode(db)))) conn.give_up();
      return fail(conn.timed_out() ? conn.stop_text() : changed.error());
    }
    out.changes += *changed;
    note_savepoint(state, control);
    if (!kept && whole_text && last && control.kind == Control::None && is_keepable(sqlite3_sql(raw)))
      conn.keep_statement(sql, std::move(stmt));
  }
  if (used != values.size()) return fail(count_text(used, values.size(), false));
  return out;
}

}  // namespace

Result<TextOutcome> run_text(Connection& conn, std::string_view sql, const std::vector<Json>& values,
                             bool collect_rows) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("the query is too long");
  conn.start_text();
  if (auto opened = conn.exec_kept(kCallSavepoint); !opened) return fail(opened.error());
  TextState state;
  auto outcome = run_statements(conn, sql, values, collect_rows, state);
  if (outcome && state.open()) outcome = fail("the query left a transaction open; it was rolled back");
  if (outcome) {
    // Releasing the outermost savepoint commits; a commit that fails (the
    // file locked beyond the busy timeout) undoes the whole text.
    if (auto released = conn.exec_kept(kReleaseCall); released) return outcome;
    else outcome = fail(released.error());
  }
  (void)conn.exec("ROLLBACK TO station_call");
  (void)conn.exec("RELEASE station_call");
  return outcome;
}

}  // namespace station::store
