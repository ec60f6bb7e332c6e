#include "core/store/grant_transaction.hpp"

#include <algorithm>
#include <limits>

#include "core/app/station.hpp"
#include "core/commands/command_table.hpp"
#include "core/commands/registry.hpp"
#include "core/store/sql_connection.hpp"
#include "core/store/sql_value.hpp"

namespace station::store {
namespace {

// Refuses transaction control while a batch runs: the word rules let END
// (and END TRANSACTION) through, and either would commit the batch halfway.
// SQLite asks while it prepares each statement, before anything runs.
struct ControlGuard {
  bool refused = false;

  static int authorize(void* self, int action, const char*, const char*, const char*, const char*) {
    switch (action) {
      case SQLITE_TRANSACTION:
      case SQLITE_SAVEPOINT:
      case SQLITE_ATTACH:
      case SQLITE_DETACH:
        static_cast<ControlGuard*>(self)->refused = true;
        return SQLITE_DENY;
      default:
        return SQLITE_OK;
    }
  }
};

// Rolls back whatever is still open when a batch leaves early.
struct RollbackOnExit {
  Connection& conn;
  ~RollbackOnExit() {
    sqlite3_set_authorizer(conn.handle(), nullptr, nullptr);
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  }
};

// The values of a statement become SQLite values before the statement is
// prepared, so a value that cannot be bound answers its own text, in list
// order, whatever else is wrong with the statement (a syntax error, a count
// that does not match its parameters).
Status<> check_bindable(const std::vector<Json>& values) {
  for (const Json& v : values) {
    if (v.is_array() || v.is_object() || v.is_binary()) return fail(std::string(kNotScalarText));
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(std::string(kIntegerOverflowText));
  }
  return ok_status();
}

// A statement that holds no SQL at all (only white space or a semicolon) has
// no parameters to take values.
Status<> check_values_without_statement(const std::vector<Json>& values) {
  if (!values.empty())
    return fail(std::string(kStatementFailedPrefix) + "wrong number of values: the query needs 0, " +
                std::to_string(values.size()) + " given");
  return ok_status();
}

std::string statement_failed(std::string_view message) {
  return std::string(kStatementFailedPrefix) + std::string(message);
}

// Runs the batch in one transaction on `conn`; whatever way it leaves, the
// transaction is over (committed, or rolled back) when this returns.
Result<std::vector<std::uint64_t>> run_batch(Connection& conn, const std::vector<AtomicStatement>& statements,
                                             std::chrono::milliseconds statement_limit) {
  conn.limit_statements(statement_limit);
  sqlite3* db = conn.handle();

  if (!conn.exec("BEGIN")) return fail(std::string(kTransactionUnavailableText));
  RollbackOnExit rollback{conn};
  ControlGuard guard;
  sqlite3_set_authorizer(db, &ControlGuard::authorize, &guard);

  std::vector<std::uint64_t> counts;
  counts.reserve(statements.size());
  for (const auto& st : statements) {
    if (auto bindable = check_bindable(st.values); !bindable) return fail(bindable.error());
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // Reading a changed schema again is timed under this statement's limit.
    conn.start_statement();
    const int rc = sqlite3_prepare_v2(db, st.sql.data(), static_cast<int>(st.sql.size()), &raw, &tail);
    StatementPtr stmt(raw);
    if (guard.refused) return fail(std::string(kTransactionControlText));
    if (rc != SQLITE_OK) return fail(statement_failed(conn.error_message()));
    const auto used = static_cast<std::size_t>(tail - st.sql.data());
    if (!is_blank_sql(std::string_view(st.sql).substr(used))) return fail(std::string(kOneStatementText));

    std::uint64_t changed = 0;
    if (!raw) {
      if (auto checked = check_values_without_statement(st.values); !checked) return fail(checked.error());
    } else {
      if (auto bound = bind_values(raw, st.values.data(), st.values.size()); !bound) {
        if (bound.error() == kNotScalarText || bound.error() == kIntegerOverflowText) return fail(bound.error());
        return fail(statement_failed(bound.error()));
      }
      conn.start_statement();
      auto stepped = step_all(db, raw, nullptr);
      if (!stepped)
        return fail(statement_failed(conn.timed_out() ? conn.stop_text() : stepped.error()));
      changed = static_cast<std::uint64_t>(*stepped);
    }
    // Nothing may end the batch's transaction before the commit below.
    if (!conn.in_transaction()) return fail(std::string(kTransactionControlText));
    if (st.expected_changes && *st.expected_changes != changed) return fail(std::string(kOwnerConflictText));
    counts.push_back(changed);
  }

  sqlite3_set_authorizer(db, nullptr, nullptr);
  if (!conn.exec("COMMIT")) return fail(std::string(kCommitFailedText));
  return counts;
}

}  // namespace

Result<std::vector<std::uint64_t>> grant_atomic_execute(const std::filesystem::path& config_dir,
                                                        const std::vector<AtomicStatement>& statements,
                                                        std::chrono::milliseconds statement_limit,
                                                        BatchStandby* standby, std::unique_ptr<Connection>* spent) {
  if (auto valid = validate_grant_statements(statements); !valid) return fail(valid.error());
  if (config_dir.empty()) return fail(std::string(kDirectoryUnavailableText));
  const auto file = config_dir / kDatabaseFileName;
  auto opened = standby ? standby->take(file) : open_batch_connection(file);
  if (!opened) return fail(std::string(kDatabaseUnavailableText));
  auto counts = run_batch(**opened, statements, statement_limit);
  if (spent) *spent = std::move(*opened);
  return counts;
}

}  // namespace station::store

namespace station {

void register_store_commands(CommandTable& table) {
  table.add({"grant_atomic_execute", Runs::Task, [](ArgReader& args, Station& station) -> std::optional<Work> {
               auto statements =
                   read_arg<std::vector<store::AtomicStatement>>(args, "statements", store::read_atomic_statements);
               if (!statements) return std::nullopt;
               return [statements = std::move(*statements), dir = station.paths().config_dir,
                       limit = station.config().sql_statement_limit, standby = station.batch_standby()]() -> Reply {
                 auto spent = std::make_shared<std::unique_ptr<store::Connection>>();
                 auto counts = store::grant_atomic_execute(dir, statements, limit, standby.get(), spent.get());
                 Reply reply = counts ? Reply::success(Json(*counts)) : Reply::failure(counts.error());
                 // Opening the next batch's connection and closing this one
                 // (its schema freed) take milliseconds the answer need not
                 // wait for; the page works on the answer meanwhile. The
                 // opening goes first: a page that sends its next batch at
                 // once waits for it.
                 if (!dir.empty())
                   reply.after = [standby, spent, file = dir / store::kDatabaseFileName] {
                     standby->make_ready(file);
                     spent->reset();
                   };
                 return reply;
               };
             }});
}

}  // namespace station
