#pragma once
// One SQLite connection to the station database, and running SQL text on it.
// Every connection the station opens enforces foreign keys and waits up to
// five seconds for a lock, looking again often (Connection::busy); none sets
// a journal mode, synchronous level or locking mode, so the file keeps what
// SQLite gave it when it was created.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/json_reader.hpp"
#include "core/common/result.hpp"

namespace station::store {

inline constexpr std::string_view kDatabaseFileName = "station-mirror.db";
inline constexpr int kBusyTimeoutMs = 5000;
// A statement that runs longer than this is stopped: a runaway query (a
// recursive select without end) must not hold a connection and its thread
// for ever. Far above what the station's own statements take.
inline constexpr std::chrono::milliseconds kStatementLimit{60000};

// The error of a statement stopped at the limit.
std::string statement_limit_text(std::chrono::milliseconds limit);

// The most a select may answer, counted as its rows are read (the costs of
// sql_value.hpp): an answer grows in memory on both sides of the command
// boundary, so one select without bound could take the machine's memory.
// Far above the station's own largest reads (every accepted code of the
// station, a product photo as base64 text).
inline constexpr std::size_t kAnswerLimit = 256 * 1024 * 1024;

// The refusal of a temporary table, index, trigger or view made by the page.
inline constexpr std::string_view kTempObjectText =
    "temporary tables, indexes, triggers and views are not allowed on the station database";

// The largest text or blob a statement of the page may make or read (SQLite
// answers "string or blob too big" past it); far above a product photo as
// base64 text.
inline constexpr std::size_t kValueLimit = 64 * 1024 * 1024;

// The error of a select whose answer would pass `limit`.
std::string answer_limit_text(std::size_t limit);

// What one text may still add to its answer.
struct AnswerBudget {
  std::size_t limit;
  std::size_t used = 0;
  // Counts `cost` in; false (counting nothing) when it would pass the limit.
  bool take(std::size_t cost) {
    if (cost > limit - used) return false;
    used += cost;
    return true;
  }
};

// Transaction control found in a page's text: BEGIN, COMMIT and ROLLBACK
// the facility plays on savepoints of its own; the page's own savepoints run
// as written, nested in the call's (see run_text).
enum class Control { None, Begin, Commit, Rollback, Savepoint, Release, RollbackTo };

struct StatementControl {
  Control kind = Control::None;
  std::string savepoint;  // lower-case name, for the savepoint forms
};

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

class Connection {
 public:
  enum class Create { No, Yes };

  // Opens the file for reading and writing and reads its schema at once, so
  // a missing file (without Create::Yes), a file that is no database, a
  // read-only file or one locked beyond the busy timeout fails here and not
  // at the first statement. Answers SQLite's message on failure.
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& file, Create create);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  std::string error_message() const;
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  // Runs SQL without parameters and without rows (transaction control);
  // the page's rules do not apply to it.
  Status<> exec(const char* sql);
  // As exec, for the facility's own texts that run around every call: each
  // is prepared once per connection and kept. `sql` must be a constant.
  Status<> exec_kept(const char* sql);

  // Statements stop after `limit` (each from its first step) or as soon as
  // `*stop` turns true, with their own error (statement_limit_text).
  void limit_statements(std::chrono::milliseconds limit, const std::atomic<bool>* stop = nullptr);
  // Arms the limit for the statement about to run.
  void start_statement();
  // True when the last statement was stopped (at the limit, or because the
  // station is stopping); stop_text says which.
  bool timed_out() const { return timed_out_; }
  std::string stop_text() const;
  std::chrono::milliseconds statement_limit() const { return limit_; }

  // The most a select on this connection may answer (kAnswerLimit unless set).
  void limit_answers(std::size_t bytes) { answer_limit_ = bytes; }
  std::size_t answer_limit() const { return answer_limit_; }

  // The rules of the page's connections: no ATTACH or DETACH, no VACUUM
  // INTO, no PRAGMA that changes a setting (reading one is fine, and so are
  // the read-only pragmas that take an argument, such as table_info), no
  // savepoint named like the facility's own, no temporary table, index,
  // trigger or view, no value longer than kValueLimit; transaction control
  // is reported through take_control.
  void enforce_page_rules();
  // Makes this a connection for reads that must not wait: a text on it
  // runs only while each of its statements is a plain read (a select, no
  // pragma, nothing about this connection's own changes) and for `budget` in
  // all, and a lock another connection holds is not waited for. A text
  // that would write, that runs out of its budget or that meets a lock is
  // given up (rolled back, gave_up() true) rather than answered, to be run
  // again where waiting is allowed. Its busy handler is the caller's to
  // remove.
  void read_only_within(std::chrono::microseconds budget);
  bool reads_only() const { return budget_.has_value(); }
  // Starts a text: arms the text's budget, clears the last give-up.
  void start_text();
  bool gave_up() const { return gave_up_; }
  // True once a text under a budget has spent it.
  bool past_budget() const { return budget_ && std::chrono::steady_clock::now() >= text_deadline_; }
  void give_up() { gave_up_ = true; }

  // The prepared statement of a whole text this connection ran before,
  // reset and ready to bind, or null. The connection keeps ownership.
  sqlite3_stmt* kept_statement(std::string_view text);
  // Keeps the prepared statement of a whole text for its next call; the
  // least recently used one goes when the connection keeps too many.
  void keep_statement(std::string_view text, StatementPtr stmt);

  // What the rules refused while the last statement was prepared.
  std::optional<std::string> take_refusal();
  // The transaction control the last prepared statement holds.
  StatementControl take_control();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static int authorize(void* self, int action, const char* a, const char* b, const char* c, const char* d);
  static int progress(void* self);
  static int busy(void* self, int attempt);

  sqlite3* db_;
  std::chrono::milliseconds limit_ = kStatementLimit;
  std::size_t answer_limit_ = kAnswerLimit;
  const std::atomic<bool>* stop_ = nullptr;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point busy_since_{};
  bool timed_out_ = false;
  bool page_rules_ = false;
  bool own_statement_ = false;  // exec() runs the facility's own SQL
  std::optional<std::string> refusal_;
  StatementControl control_;
  std::optional<std::chrono::microseconds> budget_;  // set on a connection for reads that must not wait
  std::chrono::steady_clock::time_point text_deadline_ = std::chrono::steady_clock::time_point::max();
  bool gave_up_ = false;
  struct Kept {
    std::string text;
    StatementPtr stmt;
  };
  std::list<Kept> kept_;  // most recently used first
  std::vector<std::pair<const char*, StatementPtr>> own_kept_;
};

// How many texts' statements a connection keeps prepared.
inline constexpr std::size_t kKeptStatements = 32;

// True for a VACUUM statement that writes a copy of the database elsewhere.
bool is_vacuum_into(std::string_view sql);

// Binds `values` to the statement's parameters in order. More values than
// parameters fail at the first surplus value, fewer after the last one; a
// value that cannot be bound fails with its own text.
Status<> bind_values(sqlite3_stmt* stmt, const Json* values, std::size_t count);

// Steps the statement to its end, appending each row (an object keyed by
// column name) to `rows` when given; with a `budget`, each row is counted
// against it before it is read, and a row past it fails the statement with
// answer_limit_text. Answers the rows that the statement
// itself inserted, updated or deleted: a statement that changes nothing,
// such as a SELECT or a schema statement, counts 0, and rows that triggers
// or foreign-key actions change in consequence never count.
Result<std::int64_t> step_all(sqlite3* db, sqlite3_stmt* stmt, Json* rows, AnswerBudget* budget = nullptr);

// True when `tail` holds no further statement: only white space (the ASCII
// and Unicode white space of the batch rules), semicolons and comments.
bool is_blank_sql(std::string_view tail);

struct TextOutcome {
  std::int64_t changes = 0;  // summed over the statements
  Json rows = Json::array();
};

// Runs every statement of `sql` in order, all or nothing: the text runs in
// a savepoint of its own, released when every statement ran and rolled back
// at the first error (answering SQLite's own message), so a failure never
// leaves part of the text applied. On a connection under the page's rules
// a BEGIN of the text opens a nested savepoint, its COMMIT releases it and
// its ROLLBACK undoes what ran since the BEGIN; a BEGIN left open undoes
// the whole text and answers so. Positional parameters take the values in
// order across the statements. The rows of all its statements together
// keep to the connection's answer limit.
Result<TextOutcome> run_text(Connection& conn, std::string_view sql, const std::vector<Json>& values,
                             bool collect_rows);

}  // namespace station::store
