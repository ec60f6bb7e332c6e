// Benchmark (not a test): SQLite's own cost, with nothing of the station
// between, for the figures the page's round trips are set beside. Opens a
// database file in the given folder with the station's connection settings
// (default rollback journal, foreign keys on), then times one-row selects by
// key and one-row inserts that commit each, one statement prepared per call
// as the SQL facility does. Prints one JSON line of medians in milliseconds;
// with "each", the time of every commit instead (for benchmarks that take
// turns with it and want its percentiles).
//
//   sqlite-commit-bench <folder> [rounds] [each]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

bool exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "%s: %s\n", sql, error ? error : "?");
  sqlite3_free(error);
  return false;
}

// One call as the facility makes it: prepare, bind, step to the end, finalize.
bool once(sqlite3* db, const char* sql, sqlite3_int64 key, const std::string& text) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
  if (text.empty()) {
    sqlite3_bind_int64(stmt, 1, key);
  } else {
    sqlite3_bind_text(stmt, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, key);
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) (void)sqlite3_column_value(stmt, c);
  }
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sqlite-commit-bench <folder> [rounds] [each]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 400;
  const bool each = argc > 3 && std::string(argv[3]) == "each";
  const auto file = std::filesystem::path(argv[1]) / "sqlite-commit-bench.db";
  std::filesystem::remove(file);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s\n", file.c_str());
    return 1;
  }
  sqlite3_busy_timeout(db, 5000);
  bool ok = exec(db, "PRAGMA foreign_keys = ON") &&
            exec(db, "CREATE TABLE bench(id INTEGER PRIMARY KEY, code TEXT NOT NULL, n INTEGER NOT NULL)");
  for (int i = 0; ok && i < 100; ++i)
    ok = once(db, "INSERT INTO bench(code, n) VALUES (?, ?)", i, "seed-" + std::to_string(i));
  using clock = std::chrono::steady_clock;
  auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::vector<double> select, insert;
  for (int i = 0; ok && i < rounds; ++i) {
    const auto start = clock::now();
    ok = once(db, "SELECT id, code, n FROM bench WHERE id = ?", 1 + i % 100, "");
    select.push_back(ms(clock::now() - start));
  }
  for (int i = 0; ok && i < rounds; ++i) {
    const auto start = clock::now();
    ok = once(db, "INSERT INTO bench(code, n) VALUES (?, ?)", i, "row-" + std::to_string(i));
    insert.push_back(ms(clock::now() - start));
  }
  sqlite3_close(db);
  std::filesystem::remove(file);
  if (!ok) {
    std::fprintf(stderr, "a statement failed\n");
    return 1;
  }
  if (each) {
    std::printf("{\"commitsMs\":[");
    for (std::size_t i = 0; i < insert.size(); ++i) std::printf("%s%.4f", i ? "," : "", insert[i]);
    std::printf("]}\n");
    return 0;
  }
  std::printf("{\"selectMs\":%.4f,\"commitMs\":%.4f,\"rounds\":%d}\n", median(select), median(insert), rounds);
  return 0;
}
