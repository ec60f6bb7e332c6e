#pragma once
// Private temporary folders and a plain SQLite handle for looking at what
// the code under test left in a database file.
#include <sqlite3.h>

#include "support/temp_dir.hpp"
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/commands/json_reader.hpp"
#include "core/store/grant_transaction.hpp"

namespace station::store::testing {

using station::testing::TempDir;

// A direct connection, independent of the code under test.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
  }
  ~RawDb() { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(msg);
    }
  }

  // The first column of the first row as text ("NULL" when null or absent).
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    std::string out = "NULL";
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }

  long long count(const std::string& table) { return std::stoll(scalar("SELECT count(*) FROM " + table)); }

 private:
  sqlite3* db_ = nullptr;
};

// One element of a batch, as the page sends it.
inline AtomicStatement st(std::string sql, std::vector<Json> values = {}, std::optional<std::uint64_t> expected = {}) {
  return AtomicStatement{std::move(sql), std::move(values), expected};
}

}  // namespace station::store::testing
