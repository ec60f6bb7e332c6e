#pragma once
// The SQL facility the page reaches through the shell's sql commands: the
// local database in the configuration folder, behind a small pool of
// connections. Every statement commits by itself; writes that must commit
// together go to the atomic executor instead. Values travel as the mapping
// of sql_value.hpp describes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/json_reader.hpp"
#include "core/common/result.hpp"
#include "core/store/sql_connection.hpp"

namespace station::store {

// The longest a read answered at once may take before it is given up (and
// run again by a worker): the main loop of the window waits for it.
inline constexpr std::chrono::microseconds kImmediateReadBudget{1000};
// Larger texts or more values are not tried at once: SQLite reads a text
// and binds its values before any budget can be looked at.
inline constexpr std::size_t kImmediateReadMaxText = 16 * 1024;
inline constexpr std::size_t kImmediateReadMaxValues = 1000;
// How many texts found slower than the budget are kept, to go straight to a
// worker (SqlFacility::select_now).
inline constexpr std::size_t kSlowTextsKept = 64;

// The one database address the page may load.
inline constexpr std::string_view kStationDatabaseAddress = "sqlite:station-mirror.db";

class SqlFacility {
 public:
  // `config_dir` empty: the folder could not be resolved, and nothing loads.
  // `answer_limit`: the most one select may answer (see kAnswerLimit).
  explicit SqlFacility(std::filesystem::path config_dir, std::size_t max_connections = 4,
                       std::chrono::milliseconds statement_limit = std::chrono::milliseconds{60000},
                       std::chrono::microseconds immediate_budget = kImmediateReadBudget,
                       std::size_t answer_limit = kAnswerLimit);
  ~SqlFacility();

  // Creates the folder (0700) and the file (0600) when missing and opens the
  // first connection. Answers the address to name in the other calls.
  // Loading a loaded database shares the open one.
  Result<std::string> load(std::string_view db);

  // Runs every statement of `query`; answers {"rowsAffected", "lastInsertId"}.
  Result<Json> execute(std::string_view db, std::string_view query, const std::vector<Json>& values);

  // Runs `query`; answers its rows, each an object keyed by column name.
  Result<Json> select(std::string_view db, std::string_view query, const std::vector<Json>& values);

  // The rows of a select, at once on the calling thread, when that needs
  // no waiting: the database is loaded, its connection for such reads is
  // free, the text is short, each of its statements is a plain read (see
  // Connection::read_only_within), no other connection holds a lock in the
  // way, it ends within the budget (by default kImmediateReadBudget), and
  // the last worker that ran the same text did so within the budget.
  // Otherwise, and for any error, answers nothing, having changed nothing:
  // the caller then runs select where waiting is allowed, which gives the
  // error. The rows, when there are any, are those select would give.
  std::optional<Json> select_now(std::string_view db, std::string_view query, const std::vector<Json>& values);

  // Closes the database (any loaded one when `db` is absent). Statements
  // still running finish on their connections, which close after them.
  Status<> close(std::optional<std::string_view> db);

  // Stops every running statement and every later one (any thread): the
  // program is ending and its workers must come home.
  void stop_statements();

  const std::filesystem::path& config_dir() const { return config_dir_; }

 private:
  class Pool;
  Result<std::shared_ptr<Pool>> loaded(std::string_view db);

  std::filesystem::path config_dir_;
  std::size_t max_connections_;
  std::chrono::milliseconds statement_limit_;
  std::chrono::microseconds immediate_budget_;
  std::size_t answer_limit_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace station::store
