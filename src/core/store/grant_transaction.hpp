#pragma once
// Atomic statement batches: writes from the page whose parts must commit
// together, each run as one transaction on a connection of its own. The
// rules keep every element to exactly one statement and keep transaction
// control (begin, commit, rollback, savepoints, attached databases, pragmas)
// with the executor.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/json_reader.hpp"
#include "core/common/result.hpp"
#include "core/store/batch_standby.hpp"
#include "core/store/sql_connection.hpp"

namespace station::store {

struct AtomicStatement {
  std::string sql;                               // run exactly as received
  std::vector<Json> values;                      // bound to ?1, ?2, … in order
  std::optional<std::uint64_t> expected_changes;  // checked when present
};

inline constexpr std::size_t kMaxBatchStatements = 32;
inline constexpr std::size_t kMaxStatementBytes = 65536;
inline constexpr std::size_t kMaxStatementValues = 256;

inline constexpr std::string_view kBatchSizeText = "invalid offline grant transaction size";
inline constexpr std::string_view kStatementBoundsText = "invalid offline grant transaction statement";
inline constexpr std::string_view kOneStatementText = "each transaction element must contain one statement";
inline constexpr std::string_view kTransactionControlText = "transaction control is owned by the native command";
inline constexpr std::string_view kDirectoryUnavailableText = "station database directory unavailable";
inline constexpr std::string_view kDatabaseUnavailableText = "station database unavailable";
inline constexpr std::string_view kTransactionUnavailableText = "station transaction unavailable";
inline constexpr std::string_view kStatementFailedPrefix = "station transaction failed: ";
inline constexpr std::string_view kOwnerConflictText = "station transaction owner conflict";
inline constexpr std::string_view kCommitFailedText = "station transaction commit failed";

// Checks a batch before anything is opened; answers the first failure.
Status<> validate_grant_statements(const std::vector<AtomicStatement>& statements);

// Reads one element of the `statements` argument: an object with `sql`,
// `values` and an optional `expectedChanges` (no other key), or an array of
// two or three values in that order.
Result<AtomicStatement> read_atomic_statement(const Json& element);
Result<std::vector<AtomicStatement>> read_atomic_statements(const Json& list);

// Runs the batch against `config_dir`/station-mirror.db in one transaction
// and answers each statement's own row count, in batch order. An empty
// `config_dir` stands for a folder that could not be resolved. The file is
// never created here. The batch's connection is `standby`'s when given
// (see BatchStandby::take), else opened for it. It is closed before this
// returns, unless `spent` is given: then the connection, its transaction
// over either way, is moved there for the caller to close once the answer
// has gone.
Result<std::vector<std::uint64_t>> grant_atomic_execute(const std::filesystem::path& config_dir,
                                                        const std::vector<AtomicStatement>& statements,
                                                        std::chrono::milliseconds statement_limit = kStatementLimit,
                                                        BatchStandby* standby = nullptr,
                                                        std::unique_ptr<Connection>* spent = nullptr);

}  // namespace station::store
