// One connection to the station database: opening it with its settings,
// the busy wait and statement time limit, and its cache of prepared
// statements. What the page may run on it is in sql_page_rules.cpp, how a
// text of statements runs in sql_text.cpp.
#include "core/store/sql_connection.hpp"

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

}  // namespace station::store
