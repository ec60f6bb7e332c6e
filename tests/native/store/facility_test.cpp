/*
 * Drives SqlFacility against a real database file: load opens the single address it accepts,
 * execute and select then answer JSON or an error text, and close ends access until the next load.
 * The fixture loads the database before each test and wraps the calls, so that a test deals either
 * with the JSON or with the error. A second, raw connection to the same file supplies the lock
 * that the waiting test needs. The last tests cover statements issued after a stop and the wording
 * of the time limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/store/sql_connection.hpp"
#include "core/store/sql_facility.hpp"
#include "store_fixture.hpp"

namespace station::store {
namespace {

using testing::RawDb;
using testing::TempDir;

constexpr std::string_view kDb = kStationDatabaseAddress;

// Keeps the permission bits and drops the file type. If stat fails, the failure is recorded and
// the zeroed struct makes the answer 0, which matches no mode expected here.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class FacilityTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the framework skip the test body, so no test runs on a database
  // that did not load.
  void SetUp() override { ASSERT_TRUE(sql.load(kDb)); }

  // A failure is recorded with the query and its error, and null is returned, so the test goes on
  // instead of reading a missing result.
  Json exec(std::string_view query, std::vector<Json> values = {}) {
    auto r = sql.execute(kDb, query, values);
    EXPECT_TRUE(r) << query << ": " << (r ? "" : r.error());
    return r ? *r : Json();
  }
  Json rows(std::string_view query, std::vector<Json> values = {}) {
    auto r = sql.select(kDb, query, values);
    EXPECT_TRUE(r) << query << ": " << (r ? "" : r.error());
    return r ? *r : Json();
  }
  // Goes through execute, so even the SELECT texts among the error cases are run that way.
  std::string error_of(std::string_view query, std::vector<Json> values = {}) {
    auto r = sql.execute(kDb, query, values);
    return r ? std::string("(succeeded)") : r.error();
  }

  // The order of these three members matters: config is built from home and sql from config, and
  // destruction runs backwards, so the facility goes before the folder does.
  TempDir home;
  std::filesystem::path config = home.path() / "app.dorvane.station";
  SqlFacility sql{config};
};

TEST(FacilityLoad, CreatesAPrivateFolderAndFileAndRefusesOtherNames) {
  TempDir home;
  const auto config = home.path() / "app.dorvane.station";
  SqlFacility sql(config);

  // The address is compared as a whole: a parent path, an absolute path, a missing scheme, an
  // added query string and an empty text get the same refusal.
  for (const char* other : {"sqlite:other.db", "sqlite:../station-mirror.db", "sqlite:/tmp/station-mirror.db",
                            "station-mirror.db", "sqlite:station-mirror.db?mode=ro", ""}) {
    auto r = sql.load(other);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error(), "only sqlite:station-mirror.db can be loaded");
  }
  // Neither the constructor nor a refused load may leave a folder behind.
  EXPECT_FALSE(std::filesystem::exists(config));
  EXPECT_EQ(sql.execute(kDb, "SELECT 1", {}).error(), "database sqlite:station-mirror.db is not loaded");

  auto loaded = sql.load(kDb);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, kDb);
  // Folder and file are open to their owner alone, with nothing for group or others.
  EXPECT_EQ(mode_of(config), 0700u);
  EXPECT_EQ(mode_of(config / "station-mirror.db"), 0600u);
  EXPECT_TRUE(sql.load(kDb)) << "a second load shares the open database";

  EXPECT_EQ(SqlFacility({}).load(kDb).error(), "station database directory unavailable");
}

TEST(FacilityLoad, AFileThatIsNoDatabaseFailsAtLoad) {
  TempDir home;
  std::filesystem::create_directories(home.path() / "cfg");
  {
    std::FILE* f = std::fopen((home.path() / "cfg" / "station-mirror.db").c_str(), "w");
    std::fputs("definitely not an SQLite database file, but long enough for a header", f);
    std::fclose(f);
  }
  SqlFacility sql(home.path() / "cfg");
  // SQLite opens a file without reading it, so load has to read from it for this error to show
  // here and not at the first query.
  auto r = sql.load(kDb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "file is not a database");
}

TEST_F(FacilityTest, ConnectionSettings) {
  // SQLite normally leaves foreign keys off for each new connection, so a 1 here means the
  // facility switched them on.
  EXPECT_EQ(rows("PRAGMA foreign_keys"), Json::parse(R"([{"foreign_keys":1}])"));
  // With a rollback journal an exclusive lock keeps readers out too. The lock test below depends
  // on this; in WAL mode its reads would not have to wait.
  EXPECT_EQ(rows("PRAGMA journal_mode"), Json::parse(R"([{"journal_mode":"delete"}])"));
}

// A statement that meets another connection's lock waits for it, and gets
// the file as soon as the lock goes; one that finds it locked for longer
// than five seconds fails with SQLite's own message.
TEST_F(FacilityTest, WaitsForAnotherConnectionsLockUpToFiveSeconds) {
  exec("CREATE TABLE t(v INTEGER)");
  RawDb other(config / "station-mirror.db");
  other.exec("BEGIN EXCLUSIVE");
  other.exec("INSERT INTO t VALUES (1)");
  // Holds back the releasing thread until this one is about to read, so the 50 ms start then and
  // not while the thread is being created.
  std::atomic<bool> waiting{false};
  std::thread release([&] {
    while (!waiting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    other.exec("COMMIT");
  });
  waiting = true;
  // The row was still uncommitted when the read began, so getting it means the read waited for the
  // COMMIT.
  EXPECT_EQ(rows("SELECT v FROM t"), Json::parse(R"([{"v":1}])"));
  release.join();

  // Safe to use the raw connection here only because the other thread has been joined. This time
  // nobody releases the lock during the read, so the wait runs its full length.
  other.exec("BEGIN EXCLUSIVE");
  const auto started = std::chrono::steady_clock::now();
  auto r = sql.select(kDb, "SELECT v FROM t", {});
  const auto waited = std::chrono::steady_clock::now() - started;
  other.exec("ROLLBACK");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "database is locked");
  // Only the lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(waited, std::chrono::milliseconds(kBusyTimeoutMs));
}

TEST_F(FacilityTest, RunsEveryStatementOfAText) {
  Json schema = exec("CREATE TABLE IF NOT EXISTS a(id INTEGER PRIMARY KEY, v TEXT UNIQUE);\n"
                     "CREATE INDEX IF NOT EXISTS a_v ON a(v);");
  EXPECT_EQ(schema, Json::parse(R"({"rowsAffected":0,"lastInsertId":0})"));
  // The third entry is the index SQLite creates by itself for the UNIQUE column.
  EXPECT_EQ(rows("SELECT type, name FROM sqlite_master ORDER BY name"),
            Json::parse(R"([{"type":"table","name":"a"},{"type":"index","name":"a_v"},
                            {"type":"index","name":"sqlite_autoindex_a_1"}])"));

  // Positional values are taken in order across the statements.
  Json two = exec("INSERT INTO a(v) VALUES (?); INSERT INTO a(v) VALUES (?), (?);", {"x", "y", "z"});
  // "x" goes to the first INSERT, "y" and "z" to the second. The counts add up, 1 + 2 = 3, and the
  // id is that of the last row inserted.
  EXPECT_EQ(two, Json::parse(R"({"rowsAffected":3,"lastInsertId":3})"));
  // Ids 2 and 3 match. The insert id is 0 although earlier inserts reached 3, so a text that
  // inserts nothing does not report an old id.
  EXPECT_EQ(exec("UPDATE a SET v = v || '!' WHERE id > ?", {1}), Json::parse(R"({"rowsAffected":2,"lastInsertId":0})"));
}

TEST_F(FacilityTest, ErrorsKeepSqlitesMessage) {
  exec("CREATE TABLE a(v TEXT UNIQUE); CREATE TABLE g(v);"
       "CREATE TRIGGER g_check BEFORE INSERT ON g BEGIN SELECT RAISE(ABORT, 'OFFLINE_GRANT_TEST_CONFLICT'); END;");
  exec("INSERT INTO a VALUES (?)", {"x"});
  struct Case {
    const char* query;
    std::vector<Json> values;
    const char* error;
  };
  // With three SELECTs and one value, the shortage shows at the second statement while a third is
  // still unread, hence "at least 2". With two SELECTs it shows at the last one, so the number is
  // exact.
  const Case cases[] = {
      {"INSERT INTO a VALUES (?)", {"x"}, "UNIQUE constraint failed: a.v"},
      {"INSERT INTO g VALUES (1)", {}, "OFFLINE_GRANT_TEST_CONFLICT"},
      {"INSERT INTO nowhere VALUES (1)", {}, "no such table: nowhere"},
      {"INSERT INTO a VALUES (?)", {"p", "q"}, "wrong number of values: the query needs 1, 2 given"},
      {"INSERT INTO a VALUES (? || ?)", {"p"}, "wrong number of values: the query needs 2, 1 given"},
      {"SELECT ?; SELECT ?; SELECT ?", {"p"}, "wrong number of values: the query needs at least 2, 1 given"},
      {"SELECT ?; SELECT ?", {"p"}, "wrong number of values: the query needs 2, 1 given"},
      {"INSERT INTO a VALUES (?)", {Json::array({1})}, "station transaction values must be scalar"},
      {"INSERT INTO a VALUES (?)", {Json(18446744073709551615ull)}, "station transaction integer overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.query, c.values), c.error) << c.query;
  // Only the "x" from the setup is there, so the INSERT given too many values stored nothing
  // either.
  EXPECT_EQ(rows("SELECT count(*) AS n FROM a"), Json::parse(R"([{"n":1}])"));
}

TEST_F(FacilityTest, ValuesComeBackWithoutLosingPrecision) {
  exec("CREATE TABLE v(i INTEGER, x)");
  struct Case {
    const char* sql_literal;  // what the row holds
    Json page;                // what the page receives
  };
  // Integers go out as numbers up to 9007199254740991, which is 2^53 - 1, the last point where a
  // JavaScript number is exact for each integer; one further they become text. A blob becomes an
  // array of its bytes. In broken UTF-8 each bad byte turns into one replacement character, so the
  // three bytes of the surrogate give three. 9e999 overflows to infinity, which JSON cannot
  // express, and arrives as null.
  const Case cases[] = {
      {"9007199254740991", 9007199254740991},
      {"-9007199254740991", -9007199254740991},
      {"9007199254740992", "9007199254740992"},
      {"-9007199254740992", "-9007199254740992"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", 1.5},
      {"'text'", "text"},
      {"x'00ff'", Json::array({0, 255})},
      {"CAST(x'61ff62' AS TEXT)", "a\xEF\xBF\xBD" "b"},
      {"CAST(x'eda080' AS TEXT)", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a lone surrogate
      {"CAST(x'c0af' AS TEXT)", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong '/'
      {"CAST(x'd0b4f09f9982' AS TEXT)", "\xD0\xB4\xF0\x9F\x99\x82"},          // valid text stays
      {"9e999", nullptr},
      {"NULL", nullptr},
  };
  for (const auto& c : cases) {
    Json got = rows(std::string("SELECT ") + c.sql_literal + " AS x");
    ASSERT_EQ(got.size(), 1u) << c.sql_literal;
    EXPECT_EQ(got[0]["x"], c.page) << c.sql_literal;
    // The JSON library throws when it serializes text that is not valid UTF-8, so this catches a
    // bad byte that slipped through.
    EXPECT_NO_THROW(got.dump()) << c.sql_literal;
  }
  // A large integer that came back as text goes in again as the same integer.
  exec("INSERT INTO v(i) VALUES (?)", {"9223372036854775807"});
  // The column's INTEGER affinity turns the text back into an integer on storing, which typeof
  // confirms.
  EXPECT_EQ(rows("SELECT typeof(i) AS t, i FROM v"), Json::parse(R"([{"t":"integer","i":"9223372036854775807"}])"));
}

TEST_F(FacilityTest, ATransactionLeftOpenIsRolledBackAndTheConnectionStaysUsable) {
  exec("CREATE TABLE a(v)");
  EXPECT_EQ(error_of("BEGIN; INSERT INTO a VALUES (1)"), "the query left a transaction open; it was rolled back");
  // The failure comes before COMMIT is reached, so the transaction is still open at that point.
  // The caller gets the original error, not the one about an open transaction.
  EXPECT_EQ(error_of("BEGIN; INSERT INTO a VALUES (2); INSERT INTO missing VALUES (3); COMMIT"),
            "no such table: missing");
  EXPECT_EQ(rows("SELECT count(*) AS n FROM a"), Json::parse(R"([{"n":0}])"));
  // If an earlier transaction were still open on this connection, BEGIN would fail. A transaction
  // that begins and commits within one text is allowed.
  exec("BEGIN; INSERT INTO a VALUES (4); COMMIT;");
  exec("INSERT INTO a VALUES (5)");
  EXPECT_EQ(rows("SELECT v FROM a ORDER BY v"), Json::parse(R"([{"v":4},{"v":5}])"));
}

TEST_F(FacilityTest, ConcurrentCallersShareThePool) {
  exec("CREATE TABLE a(worker, n)");
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto r = sql.execute(kDb, "INSERT INTO a VALUES (?, ?)", {w, i});
        EXPECT_TRUE(r) << (r ? "" : r.error());
        auto s = sql.select(kDb, "SELECT count(*) AS n FROM a WHERE worker = ?", {w});
        // Each worker counts only its own rows, so the expected number does not depend on the
        // others: after insert i it is i + 1, whichever connection serves the read.
        EXPECT_TRUE(s && (*s)[0]["n"] == i + 1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(rows("SELECT count(*) AS n FROM a"), Json::parse(R"([{"n":40}])"));
}

TEST_F(FacilityTest, CloseEndsTheDatabaseUntilItIsLoadedAgain) {
  exec("CREATE TABLE a(v); INSERT INTO a VALUES (1)");
  EXPECT_EQ(sql.close(std::string_view("sqlite:other.db")).error(), "database sqlite:other.db is not loaded");
  ASSERT_TRUE(sql.close(kDb));
  EXPECT_EQ(sql.select(kDb, "SELECT 1", {}).error(), "database sqlite:station-mirror.db is not loaded");
  // Closing by address fails once nothing is loaded, unlike the call without an address below.
  EXPECT_FALSE(sql.close(kDb));
  EXPECT_TRUE(sql.close(std::nullopt)) << "closing whatever is loaded never fails";
  ASSERT_TRUE(sql.load(kDb));
  // Closing drops the connections but not the data, so the row is back after the reload.
  EXPECT_EQ(rows("SELECT v FROM a"), Json::parse(R"([{"v":1}])"));
}

}  // namespace
}  // namespace station::store

namespace station::store {
namespace {

TEST(FacilityStop, StatementsAfterTheStopEndAtOnceWithTheirOwnError) {
  testing::TempDir home;
  SqlFacility sql(home.path() / "app.dorvane.station", 4, std::chrono::hours(1));
  ASSERT_TRUE(sql.load(kStationDatabaseAddress));
  // The recursion has no end condition, so the query can return only by being stopped.
  const std::string forever = "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r";
  // Shows that statements work before the stop, which leaves the stop as the reason for the
  // failure below.
  ASSERT_TRUE(sql.select(kStationDatabaseAddress, "SELECT 1", {}));
  sql.stop_statements();
  auto stopped = sql.select(kStationDatabaseAddress, forever, {});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "the station is stopping; the statement was stopped");
}

// 60000 ms is written as 60 s, while 250 ms stays in milliseconds because in whole seconds it
// would read as 0.
TEST(FacilityStop, TheLimitIsNamedInItsError) {
  EXPECT_EQ(statement_limit_text(std::chrono::milliseconds(60000)), "the statement ran longer than 60 s and was stopped");
  EXPECT_EQ(statement_limit_text(std::chrono::milliseconds(250)), "the statement ran longer than 250 ms and was stopped");
}

}  // namespace
}  // namespace station::store
