#pragma once
// One SQLite connection to the station database, and running SQL text on it.
// Every connection the station opens enforces foreign keys and waits up to
// five seconds for a lock; none sets a journal mode, synchronous level or
// locking mode, so the file keeps what SQLite gave it when it was created.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/json_reader.hpp"
#include "core/common/result.hpp"

namespace station::store {

inline constexpr std::string_view kDatabaseFileName = "station-mirror.db";
inline constexpr int kBusyTimeoutMs = 5000;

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
  // Runs SQL without parameters and without rows (transaction control).
  Status<> exec(const char* sql);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Binds `values` to the statement's parameters in order. More values than
// parameters fail at the first surplus value, fewer after the last one; a
// value that cannot be bound fails with its own text.
Status<> bind_values(sqlite3_stmt* stmt, const Json* values, std::size_t count);

// Steps the statement to its end, appending each row (an object keyed by
// column name) to `rows` when given. Answers the rows that the statement
// itself inserted, updated or deleted: a statement that changes nothing,
// such as a SELECT or a schema statement, counts 0, and rows that triggers
// or foreign-key actions change in consequence never count.
Result<std::int64_t> step_all(sqlite3* db, sqlite3_stmt* stmt, Json* rows);

// True when `tail` holds no further statement: only white space (the ASCII
// and Unicode white space of the batch rules), semicolons and comments.
bool is_blank_sql(std::string_view tail);

struct TextOutcome {
  std::int64_t changes = 0;  // summed over the statements
  Json rows = Json::array();
};

// Runs every statement of `sql` in order, each committing by itself unless
// the text opened a transaction. Positional parameters take the values in
// order across the statements. Stops at the first error, answering SQLite's
// own message; statements that ran before it stay applied.
Result<TextOutcome> run_text(Connection& conn, std::string_view sql, const std::vector<Json>& values,
                             bool collect_rows);

}  // namespace station::store
