#include "core/store/sql_connection.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <thread>
#include <utility>

#include "core/store/sql_value.hpp"
#include "core/store/white_space.hpp"

namespace station::store {

namespace {
// How many virtual machine steps pass between two looks at the clock.
constexpr int kProgressSteps = 1000;
}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& file, Create create) {
  int flags = SQLITE_OPEN_READWRITE;
  if (create == Create::Yes) flags |= SQLITE_OPEN_CREATE;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  std::unique_ptr<Connection> conn(raw ? new Connection(raw) : nullptr);
  if (rc != SQLITE_OK) return fail(conn ? conn->error_message() : std::string(sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(raw, 1);
  // Defensive mode shuts the doors through which plain SQL can corrupt the
  // file for good (writable_schema, journal_mode=OFF, sqlite_dbpage writes).
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK) return fail(conn->error_message());
  sqlite3_progress_handler(raw, kProgressSteps, &Connection::progress, conn.get());
  if (sqlite3_busy_handler(raw, &Connection::busy, conn.get()) != SQLITE_OK) return fail(conn->error_message());
  if (auto on = conn->exec("PRAGMA foreign_keys = ON"); !on) return fail(on.error());
  // SQLite opens lazily; reading the schema makes a bad file fail now.
  if (auto read = conn->exec("SELECT count(*) FROM sqlite_master"); !read) return fail(read.error());
  // A write-protected file is opened read-only without a word.
  if (sqlite3_db_readonly(raw, "main") == 1) return fail("the database file is read-only");
  return conn;
}

Connection::~Connection() {
  kept_.clear();
  own_kept_.clear();
  sqlite3_close_v2(db_);
}

std::string Connection::error_message() const { return valid_utf8(sqlite3_errmsg(db_)); }

Status<> Connection::exec(const char* sql) {
  own_statement_ = true;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  own_statement_ = false;
  if (rc != SQLITE_OK) return fail(error_message());
  return ok_status();
}

Status<> Connection::exec_kept(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  for (auto& [text, kept] : own_kept_)
    if (text == sql) stmt = kept.get();
  own_statement_ = true;
  if (!stmt) {
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK || !stmt) {
      own_statement_ = false;
      sqlite3_finalize(stmt);
      return fail(error_message());
    }
    own_kept_.emplace_back(sql, StatementPtr(stmt));
  }
  const int rc = sqlite3_step(stmt);
  own_statement_ = false;
  std::optional<std::string> error;
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) error = error_message();
  sqlite3_reset(stmt);
  if (error) return fail(*error);
  return ok_status();
}

void Connection::read_only_within(std::chrono::microseconds budget) { budget_ = budget; }

void Connection::start_text() {
  gave_up_ = false;
  if (budget_) text_deadline_ = std::chrono::steady_clock::now() + *budget_;
}

sqlite3_stmt* Connection::kept_statement(std::string_view text) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->text != text) continue;
    kept_.splice(kept_.begin(), kept_, it);
    return it->stmt.get();
  }
  return nullptr;
}

void Connection::keep_statement(std::string_view text, StatementPtr stmt) {
  sqlite3_reset(stmt.get());
  sqlite3_clear_bindings(stmt.get());
  kept_.push_front(Kept{std::string(text), std::move(stmt)});
  if (kept_.size() > kKeptStatements) kept_.pop_back();
}

std::string statement_limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "the statement ran longer than " + span + " and was stopped";
}

std::string answer_limit_text(std::size_t limit) {
  constexpr std::size_t mib = 1024 * 1024;
  const std::string size = limit % mib == 0 ? std::to_string(limit / mib) + " MiB" : std::to_string(limit) + " bytes";
  return "the answer of the select is larger than " + size + " and was refused; select fewer rows or smaller values";
}

std::string Connection::stop_text() const {
  if (stop_ && stop_->load()) return "the station is stopping; the statement was stopped";
  return statement_limit_text(limit_);
}

void Connection::limit_statements(std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
  limit_ = limit;
  stop_ = stop;
}

void Connection::start_statement() {
  timed_out_ = false;
  deadline_ = std::chrono::steady_clock::now() + limit_;
  if (budget_) deadline_ = std::min(deadline_, text_deadline_);
}

int Connection::progress(void* self_ptr) {
  auto* self = static_cast<Connection*>(self_ptr);
  // The facility's own clean-up (a rollback after a stop) always finishes.
  if (self->own_statement_) return 0;
  if ((self->stop_ && self->stop_->load()) || std::chrono::steady_clock::now() >= self->deadline_) {
    self->timed_out_ = true;
    return 1;
  }
  return 0;
}

// SQLite's own busy timeout sleeps in growing steps (1, 2, 5, 10 … 100 ms),
// so a short read that meets another connection's commit of a few
// milliseconds waits for the next step, often 20 ms or more. Locks on this
// file are held for milliseconds, so the wait looks again every fraction of
// a millisecond, up to the same five seconds.
int Connection::busy(void* self_ptr, int attempt) {
  auto* self = static_cast<Connection*>(self_ptr);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) self->busy_since_ = now;
  if (self->stop_ && self->stop_->load()) return 0;
  if (now - self->busy_since_ >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
  // 50 µs doubling to 1 ms: quick for the common short lock, and a long
  // wait costs at most a thousand looks a second.
  const int step_us = attempt < 5 ? 50 << attempt : 1000;
  std::this_thread::sleep_for(std::chrono::microseconds(step_us));
  return 1;
}

namespace {

// Pragmas that only report, also when given an argument (a table or index
// name, a row limit).
constexpr std::array<std::string_view, 16> kReadOnlyPragmas = {
    "collation_list", "compile_options", "database_list", "foreign_key_check", "foreign_key_list",
    "function_list",  "index_info",      "index_list",    "index_xinfo",       "integrity_check",
    "module_list",    "pragma_list",     "quick_check",   "table_info",        "table_list",
    "table_xinfo",
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

void Connection::enforce_page_rules() {
  page_rules_ = true;
  sqlite3_set_authorizer(db_, &Connection::authorize, this);
  // SQLite makes each value of a row whole before the row can be counted
  // against the answer limit (a zeroblob of a gigabyte is a gigabyte), so
  // no single value may grow past this.
  sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, static_cast<int>(kValueLimit));
}

std::optional<std::string> Connection::take_refusal() { return std::exchange(refusal_, std::nullopt); }

StatementControl Connection::take_control() { return std::exchange(control_, StatementControl{}); }

int Connection::authorize(void* self_ptr, int action, const char* a, const char* b, const char* d, const char*) {
  auto* self = static_cast<Connection*>(self_ptr);
  if (self->own_statement_) return SQLITE_OK;
  auto refuse = [&](std::string why) {
    if (!self->refusal_) self->refusal_ = std::move(why);
    return SQLITE_DENY;
  };
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      // Another file would be written (or created) wherever the text says,
      // and the attachment would stay with the pooled connection.
      return refuse("ATTACH and DETACH are not allowed on the station database");
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
      // A temporary object belongs to the pooled connection, not to the
      // file: it would act on the later calls of whoever gets that
      // connection next, unseen by the others.
      return refuse(std::string(kTempObjectText));
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_INSERT:
      // The same objects named into the temporary schema ("temp.name"). A
      // trigger so named on a table of the file is announced as one of the
      // file; only its row in the temporary schema's table tells.
      if (d && lower_ascii(d) == "temp") return refuse(std::string(kTempObjectText));
      return SQLITE_OK;
    case SQLITE_SAVEPOINT: {
      const std::string op = a ? a : "", name = lower_ascii(b ? b : "");
      // Releasing the call's own savepoint would commit half a text.
      if (name == "station_call" || name == "station_text")
        return refuse("the savepoint name " + name + " is the station's own");
      self->control_ = {op == "BEGIN" ? Control::Savepoint : op == "RELEASE" ? Control::Release : Control::RollbackTo,
                        name};
      return SQLITE_OK;
    }
    case SQLITE_TRANSACTION: {
      const std::string op = a ? a : "";
      self->control_.kind = op == "BEGIN" ? Control::Begin : op == "COMMIT" ? Control::Commit : Control::Rollback;
      return SQLITE_OK;
    }
    case SQLITE_PRAGMA: {
      const std::string name = lower_ascii(a ? a : "");
      const bool reads_only = std::find(kReadOnlyPragmas.begin(), kReadOnlyPragmas.end(), name) != kReadOnlyPragmas.end();
      // A setting changed here would stay with the pooled connection and
      // surprise its next caller; defer_foreign_keys is the exception, as
      // SQLite turns it off again when the call's transaction ends.
      if (b && !reads_only && name != "defer_foreign_keys") return refuse("PRAGMA " + valid_utf8(name) + " can only be read here");
      return SQLITE_OK;
    }
    default:
      return SQLITE_OK;
  }
}

bool is_vacuum_into(std::string_view sql) {
  std::size_t i = 0;
  bool first = true;
  auto is_word = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const auto eol = sql.find('\n', i);
      i = eol == std::string_view::npos ? sql.size() : eol + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const auto close = sql.find("*/", i + 2);
      i = close == std::string_view::npos ? sql.size() : close + 2;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      if (first) return false;
      const char close = c == '[' ? ']' : c;
      const auto end = sql.find(close, i + 1);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (is_word(c)) {
      std::size_t end = i;
      while (end < sql.size() && is_word(sql[end])) ++end;
      const std::string word = lower_ascii(sql.substr(i, end - i));
      if (first && word != "vacuum") return false;
      if (!first && word == "into") return true;
      first = false;
      i = end;
    } else {
      if (first) return false;
      ++i;
    }
  }
  return false;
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
