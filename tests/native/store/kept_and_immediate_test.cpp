// Statements a connection keeps prepared between calls, and reads answered
// at once on the caller's thread: both must answer exactly what a freshly
// prepared statement on a pooled connection answers.
#include <gtest/gtest.h>

#include "core/store/sql_connection.hpp"
#include "core/store/sql_facility.hpp"
#include "store_fixture.hpp"

namespace station::store {
namespace {

using testing::RawDb;
using testing::TempDir;

constexpr std::string_view kDb = kStationDatabaseAddress;

class KeptTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sql.load(kDb)); }

  Json exec(std::string_view query, std::vector<Json> values = {}) {
    auto r = sql.execute(kDb, query, values);
    EXPECT_TRUE(r) << query << ": " << (r ? "" : r.error());
    return r ? *r : Json();
  }
  // The same read by a worker's connection and, twice (the second time on
  // the statement the first kept), at once: the rows must be alike, and an
  // error is never answered at once but left to the worker. Answers the
  // worker's rows, or its error as "error: …".
  std::string read(std::string_view query, std::vector<Json> values = {}) {
    auto pooled = sql.select(kDb, query, values);
    for (int i = 0; i < 2; ++i) {
      auto now = sql.select_now(kDb, query, values);
      if (!pooled) {
        EXPECT_FALSE(now.has_value()) << query << " failed, and was answered at once all the same";
        continue;
      }
      EXPECT_TRUE(now.has_value()) << query << " was not answered at once";
      if (now) {
        EXPECT_EQ(*now, *pooled) << query;
      }
    }
    return pooled ? pooled->dump() : "error: " + pooled.error();
  }
  Json rows(std::string_view query, std::vector<Json> values = {}) {
    const std::string text = read(query, values);
    EXPECT_FALSE(text.starts_with("error: ")) << query << ": " << text;
    return text.starts_with("error: ") ? Json() : Json::parse(text);
  }
  std::string select_error(std::string_view query, std::vector<Json> values = {}) {
    const std::string text = read(query, values);
    return text.starts_with("error: ") ? text.substr(7) : "(succeeded)";
  }

  TempDir home;
  std::filesystem::path file = home.path() / "app.dorvane.station" / "station-mirror.db";
  // A budget no read here comes near, so that a loaded machine cannot
  // make a read give up; the budget's own tests come after.
  SqlFacility sql{home.path() / "app.dorvane.station", 4, std::chrono::minutes(1), std::chrono::minutes(1)};
};

TEST_F(KeptTest, AKeptStatementFollowsASchemaChange) {
  exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  exec("INSERT INTO t(v) VALUES (?)", {"a"});
  EXPECT_EQ(rows("SELECT * FROM t"), Json::parse(R"([{"id":1,"v":"a"}])"));
  exec("ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 7");
  EXPECT_EQ(rows("SELECT * FROM t"), Json::parse(R"([{"id":1,"v":"a","w":7}])"));
  // A pragma's answer may be fixed when it is prepared: it is never kept.
  EXPECT_EQ(sql.select(kDb, "SELECT name FROM pragma_table_info('t')", {})->size(), 3u);
  EXPECT_EQ(sql.select(kDb, "PRAGMA table_info(t)", {})->size(), 3u);
  exec("ALTER TABLE t ADD COLUMN x");
  EXPECT_EQ(sql.select(kDb, "PRAGMA table_info(t)", {})->size(), 4u);
  EXPECT_EQ(sql.select(kDb, "SELECT name FROM pragma_table_info('t')", {})->size(), 4u);
  exec("DROP TABLE t");
  EXPECT_EQ(select_error("SELECT * FROM t"), "no such table: t");
  exec("CREATE TABLE t(other)");
  exec("INSERT INTO t VALUES (?)", {"b"});
  EXPECT_EQ(rows("SELECT * FROM t"), Json::parse(R"([{"other":"b"}])"));
}

TEST_F(KeptTest, AStatementThatFailedRunsAgainWithNewValues) {
  exec("CREATE TABLE u(v TEXT UNIQUE NOT NULL)");
  const std::string insert = "INSERT INTO u(v) VALUES (?)";
  exec(insert, {"x"});
  auto twice = sql.execute(kDb, insert, {"x"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "UNIQUE constraint failed: u.v");
  EXPECT_EQ(sql.execute(kDb, insert, {nullptr}).error(), "NOT NULL constraint failed: u.v");
  EXPECT_EQ(sql.execute(kDb, insert, {"p", "q"}).error(), "wrong number of values: the query needs 1, 2 given");
  EXPECT_EQ(exec(insert, {"y"}), Json::parse(R"({"rowsAffected":1,"lastInsertId":2})"));
  EXPECT_EQ(rows("SELECT v FROM u ORDER BY v"), Json::parse(R"([{"v":"x"},{"v":"y"}])"));
}

TEST_F(KeptTest, TextsThatDifferOnlyInValuesOrInBindingsAnswerTheirOwn) {
  EXPECT_EQ(rows("SELECT 1 AS v"), Json::parse(R"([{"v":1}])"));
  EXPECT_EQ(rows("SELECT 2 AS v"), Json::parse(R"([{"v":2}])"));
  EXPECT_EQ(rows("SELECT ? AS v", {"a"}), Json::parse(R"([{"v":"a"}])"));
  EXPECT_EQ(rows("SELECT ? AS v", {3}), Json::parse(R"([{"v":3}])"));
  // More texts than a connection keeps: the first is prepared again.
  for (std::size_t i = 0; i < kKeptStatements + 4; ++i)
    EXPECT_EQ(rows("SELECT " + std::to_string(i) + " AS v"), Json::array({Json{{"v", i}}}));
  EXPECT_EQ(rows("SELECT 1 AS v"), Json::parse(R"([{"v":1}])"));
}

TEST_F(KeptTest, ARefusedStatementStaysRefused) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(select_error("PRAGMA journal_mode = WAL"), "PRAGMA journal_mode can only be read here");
    EXPECT_EQ(select_error("ATTACH DATABASE 'x.db' AS x"), "ATTACH and DETACH are not allowed on the station database");
  }
}

TEST_F(KeptTest, AReadAtOnceAnswersWhatTheWorkerWouldAndLeavesErrorsToIt) {
  exec("CREATE TABLE a(v)");
  EXPECT_EQ(select_error("SELECT * FROM nowhere"), "no such table: nowhere");
  EXPECT_EQ(select_error("SELECT ?", {}), "wrong number of values: the query needs 1, 0 given");
  EXPECT_EQ(select_error("BEGIN; SELECT 1"), "the query left a transaction open; it was rolled back");
  EXPECT_EQ(select_error(std::string("SELECT 1\0 AS a", 14)), "the query holds a NUL character");
  EXPECT_EQ(select_error("SELECT x'ff' AS \xff"), "(succeeded)");
  EXPECT_EQ(rows("WITH r(v) AS (VALUES (1), (2)) SELECT sum(v) AS s FROM r"), Json::parse(R"([{"s":3}])"));
  // Transaction control is the worker's, though it writes nothing.
  EXPECT_FALSE(sql.select_now(kDb, "BEGIN; SELECT count(*) AS n FROM a; COMMIT", {}).has_value());
  EXPECT_EQ(*sql.select(kDb, "BEGIN; SELECT count(*) AS n FROM a; COMMIT", {}), Json::parse(R"([{"n":0}])"));
}

TEST_F(KeptTest, AReadAtOnceGivesUpWhatWouldWriteWaitOrRunLong) {
  exec("CREATE TABLE a(v)");
  for (const char* writes : {"SELECT 1; DELETE FROM a", "INSERT INTO a VALUES (1) RETURNING v",
                             "CREATE TABLE b(v)", "UPDATE a SET v = 2"}) {
    EXPECT_FALSE(sql.select_now(kDb, writes, {}).has_value()) << writes;
    EXPECT_TRUE(sql.select(kDb, writes, {})) << writes << " runs on a worker as before";
  }
  EXPECT_EQ(rows("SELECT count(*) AS n FROM a"), Json::parse(R"([{"n":1}])"));

  // What differs between connections is asked where it always was: the
  // connection's settings, and what it last changed.
  for (const char* own : {"PRAGMA busy_timeout", "SELECT * FROM pragma_busy_timeout", "PRAGMA journal_mode",
                          "SELECT last_insert_rowid() AS id", "SELECT changes() AS n, total_changes() AS t"}) {
    EXPECT_FALSE(sql.select_now(kDb, own, {}).has_value()) << own;
    EXPECT_TRUE(sql.select(kDb, own, {})) << own;
  }

  // Texts too long to be read within the budget are not tried.
  std::string long_text = "SELECT 1 AS v";
  long_text.resize(kImmediateReadMaxText + 1, ' ');
  EXPECT_FALSE(sql.select_now(kDb, long_text, {}).has_value());
  EXPECT_FALSE(sql.select_now(kDb, "SELECT 1", std::vector<Json>(kImmediateReadMaxValues + 1, 1)).has_value());

  // A writer in the middle of its commit holds the file: the read does not
  // wait for it.
  RawDb writer(file);
  writer.exec("BEGIN EXCLUSIVE; INSERT INTO a VALUES (3)");
  EXPECT_FALSE(sql.select_now(kDb, "SELECT count(*) AS n FROM a", {}).has_value());
  writer.exec("COMMIT");
  EXPECT_EQ(rows("SELECT count(*) AS n FROM a"), Json::parse(R"([{"n":2}])"));

  ASSERT_TRUE(sql.close(kDb));
  EXPECT_FALSE(sql.select_now(kDb, "SELECT 1", {}).has_value());
  EXPECT_FALSE(sql.select_now("sqlite:other.db", "SELECT 1", {}).has_value());
  EXPECT_EQ(sql.select(kDb, "SELECT 1", {}).error(), "database sqlite:station-mirror.db is not loaded");
}

TEST(ImmediateBudget, AReadThatRunsPastItsBudgetIsGivenUpAndTheConnectionStaysUsable) {
  TempDir home;
  const auto dir = home.path() / "app.dorvane.station";
  {
    SqlFacility sql(dir);  // the window's own budget
    ASSERT_TRUE(sql.load(kDb));
    const std::string forever =
        "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r";
    EXPECT_FALSE(sql.select_now(kDb, forever, {}).has_value());
    EXPECT_FALSE(sql.select_now(kDb, "SELECT 1; " + forever, {}).has_value());
  }
  // A budget spent before the first statement: many short statements, each
  // too short for SQLite's progress count, are given up between them.
  SqlFacility spent(dir, 4, std::chrono::minutes(1), std::chrono::microseconds(0));
  ASSERT_TRUE(spent.load(kDb));
  std::string many;
  for (int i = 0; i < 100; ++i) many += "SELECT 1;";
  EXPECT_FALSE(spent.select_now(kDb, many, {}).has_value());
  EXPECT_EQ(spent.select(kDb, many, {})->size(), 100u);
}

// A read that takes a worker longer than the budget would spend the budget
// on the window's main loop at every ask before going to a worker anyway.
TEST(ImmediateBudget, ATextAWorkerFoundSlowGoesStraightToAWorkerUntilOneRunsItQuickly) {
  TempDir home;
  SqlFacility sql(home.path() / "app.dorvane.station", 4, std::chrono::minutes(1), std::chrono::milliseconds(50));
  ASSERT_TRUE(sql.load(kDb));
  // Its cost is in its value: counting to a million takes any machine
  // far longer than the budget, counting to one far less.
  const std::string counting =
      "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < ?) SELECT count(*) AS n FROM r";
  ASSERT_TRUE(sql.select_now(kDb, counting, {1}).has_value());
  ASSERT_EQ(sql.select(kDb, counting, {1'000'000})->dump(), R"([{"n":1000000}])");

  EXPECT_FALSE(sql.select_now(kDb, counting, {1}).has_value()) << "a text a worker found slow was tried at once";
  EXPECT_TRUE(sql.select_now(kDb, "SELECT 1 AS v", {}).has_value()) << "other texts are still answered at once";
  EXPECT_EQ(sql.select(kDb, counting, {1})->dump(), R"([{"n":1}])");

  // Once a worker runs it within the budget it is tried at once again (a
  // loaded machine may make a quick run slow now and then).
  bool answered = sql.select_now(kDb, counting, {1}).has_value();
  for (int i = 0; i < 20 && !answered; ++i) {
    ASSERT_TRUE(sql.select(kDb, counting, {1}));
    answered = sql.select_now(kDb, counting, {1}).has_value();
  }
  EXPECT_TRUE(answered) << "a text a worker ran quickly again was still sent to a worker";
}

// A schema changed by another connection (the schema runner's, at every
// start) must be read again by the connection for reads at once; with many
// triggers that takes longer than the budget. Given up there each time, it
// would never be read, and every read at once would pay for the attempt.
TEST(ImmediateBudget, ASchemaChangedElsewhereIsReadAgainAndReadsAtOnceAnswerAgain) {
  TempDir home;
  SqlFacility sql(home.path() / "app.dorvane.station", 4, std::chrono::minutes(1), std::chrono::milliseconds(5));
  ASSERT_TRUE(sql.load(kDb));
  ASSERT_TRUE(sql.execute(kDb, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", {}));
  // The connection has answered before, as in a running station.
  ASSERT_TRUE(sql.select_now(kDb, "SELECT count(*) AS n FROM t", {}).has_value());
  std::string triggers = "BEGIN;";
  for (int i = 0; i < 3000; ++i) {
    triggers += "CREATE TRIGGER t_" + std::to_string(i) + " AFTER UPDATE OF v ON t WHEN NEW.v = '" + std::to_string(i) +
                "' BEGIN UPDATE t SET v = v || 'x' WHERE id = NEW.id AND length(v) < 100; END;";
  }
  triggers += "COMMIT;";
  ASSERT_TRUE(sql.execute(kDb, triggers, {}));
  // The first read at once may be the one that finds the schema changed; a
  // read by a worker follows each, as the bridge runs a read given up. The
  // statement kept from before reads the schema when it runs, a new text
  // when it is prepared.
  int changes = 0;
  for (const std::string query : {"SELECT count(*) AS n FROM t", "SELECT max(id) AS m FROM t"}) {
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
      answered = sql.select_now(kDb, query, {}).has_value();
      if (!answered) ASSERT_TRUE(sql.select(kDb, query, {}));
    }
    EXPECT_TRUE(answered) << query;
    const std::string more = "CREATE TRIGGER t_more_" + std::to_string(++changes) + " AFTER INSERT ON t BEGIN SELECT 1; END";
    ASSERT_TRUE(sql.execute(kDb, more, {}));
  }
}

}  // namespace
}  // namespace station::store
