// The sql command group as a page reaches it through the router.
#include <gtest/gtest.h>

#include <condition_variable>
#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

#include "bridge/router.hpp"
#include "bridge/sql_plugin.hpp"
#include "core/app/station.hpp"
#include "store_fixture.hpp"
#include "support/test_front.hpp"

namespace station::bridge {
namespace {

using WaitingFront = station::testing::TestFront;

// Members are built in the order declared and destroyed in reverse. Each one uses those above it,
// so the router goes first and the temporary folder last, after the station that works inside it.
class SqlPluginTest : public ::testing::Test {
 protected:
  SqlPluginTest() { register_sql_plugin(router, station); }

  // Sends a command as the page in window "main" and turns the callback into a return value. If
  // the reply has not come by the time the router returns, the loop runs posted front work until
  // it does. A command that never replies would block here, because run_one waits for the next
  // item.
  Reply call(const std::string& command, const Json& args) {
    std::optional<Reply> out;
    router.call({"main", true}, command, args.dump(), [&](Reply r) { out = std::move(r); });
    while (!out) front.run_one();
    return *out;
  }

  store::testing::TempDir home;
  // Only a path at this point: nothing creates the folder here, so tests can check whether a
  // command did.
  std::filesystem::path config = home.path() / "app.dorvane.station";
  WaitingFront front;
  EventHub hub{front, "main"};
  Station station{*build_app_config(), StationPaths{config}, hub, 2, 1};
  Router router{station, front, hub};
};

TEST_F(SqlPluginTest, LoadExecuteSelectClose) {
  const Json db = "sqlite:station-mirror.db";
  Reply loaded = call("plugin:sql|load", {{"db", db}});
  ASSERT_TRUE(loaded.ok) << loaded.value.dump();
  EXPECT_EQ(loaded.value, db);
  EXPECT_TRUE(std::filesystem::exists(config / "station-mirror.db"));

  // One query may hold several statements. The single value belongs to the placeholder in the
  // INSERT, and the counts in the reply are those of that insert.
  Reply made = call("plugin:sql|execute", {{"db", db}, {"query", "CREATE TABLE t(v); INSERT INTO t VALUES (?)"},
                                           {"values", {9007199254740993}}});
  ASSERT_TRUE(made.ok) << made.value.dump();
  EXPECT_EQ(made.value, Json::parse(R"({"rowsAffected":1,"lastInsertId":1})"));

  Reply rows = call("plugin:sql|select", {{"db", db}, {"query", "SELECT v FROM t"}, {"values", Json::array()}});
  ASSERT_TRUE(rows.ok) << rows.value.dump();
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. As a JSON number
  // the page would read it as 9007199254740992, so it must arrive as text.
  EXPECT_EQ(rows.value, Json::parse(R"([{"v":"9007199254740993"}])"));

  Reply closed = call("plugin:sql|close", {{"db", db}});
  EXPECT_TRUE(closed.ok);
  // A closed database is not reopened on demand; the select is refused until another load.
  Reply after = call("plugin:sql|select", {{"db", db}, {"query", "SELECT 1"}, {"values", Json::array()}});
  EXPECT_EQ(after.value, "database sqlite:station-mirror.db is not loaded");
}

TEST_F(SqlPluginTest, TheWarmUpOpensTheDatabaseBeforeThePageLoadsIt) {
  station.warm_database();
  const Json select = {{"db", "sqlite:station-mirror.db"}, {"query", "SELECT 1 AS one"}, {"values", Json::array()}};
  // A select before any load answers once the warm-up has opened the file.
  Reply rows = call("plugin:sql|select", select);
  // The opening may still be under way when warm_database returns, so the select is retried about
  // once a millisecond, up to 60,000 times, and stops at the first success.
  for (int i = 0; !rows.ok && i < 60'000; ++i) {
    // Not being loaded yet is the one refusal accepted while waiting; another error ends the test
    // at once.
    ASSERT_EQ(rows.value, "database sqlite:station-mirror.db is not loaded");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rows = call("plugin:sql|select", select);
  }
  ASSERT_TRUE(rows.ok) << rows.value.dump();
  EXPECT_EQ(rows.value, Json::parse(R"([{"one":1}])"));
  EXPECT_TRUE(std::filesystem::exists(config / "station-mirror.db"));
  // A load after the warm-up must still succeed, so the page can send its usual load either way.
  EXPECT_TRUE(call("plugin:sql|load", {{"db", "sqlite:station-mirror.db"}}).ok);
}

TEST_F(SqlPluginTest, AWarmUpThatFailsLeavesTheErrorToThePagesLoad) {
  // A regular file now sits at the folder's path, so the folder cannot be created. The temporary
  // stream closes at the end of this statement, before the warm-up starts.
  std::ofstream(config) << "a file where the data folder goes";
  station.warm_database();
  Reply loaded = call("plugin:sql|load", {{"db", "sqlite:station-mirror.db"}});
  EXPECT_FALSE(loaded.ok);
  // get throws unless the value is a string, so this also checks that the error is text.
  EXPECT_FALSE(loaded.value.get<std::string>().empty());
}

TEST_F(SqlPluginTest, RefusesBadArgumentsAndOtherDatabases) {
  struct Case {
    const char* command;
    Json args;
    Json error;
  };
  // No case loads the database first, yet none expects the "not loaded" error: the arguments are
  // checked before the database is looked up.
  const Case cases[] = {
      {"plugin:sql|load", {{"db", "sqlite:other.db"}}, "only sqlite:station-mirror.db can be loaded"},
      {"plugin:sql|load", Json::object(), "command plugin:sql|load is missing required key db"},
      {"plugin:sql|execute", {{"db", "sqlite:station-mirror.db"}, {"query", "SELECT 1"}},
       "command plugin:sql|execute is missing required key values"},
      {"plugin:sql|select", {{"db", "sqlite:station-mirror.db"}, {"query", "SELECT 1"}, {"values", 1}},
       "invalid argument `values` for command `plugin:sql|select`: invalid type: number, expected a list of values"},
      {"plugin:sql|vacuum", Json::object(), "plugin:sql|vacuum not allowed on window \"main\""},
  };
  for (const auto& c : cases) {
    Reply r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.value, c.error) << c.command;
  }
  EXPECT_FALSE(std::filesystem::exists(config)) << "nothing was created";
}

// Reads are answered at once where they can be; hostile ones still get an
// answer each, the same as from a database worker.
TEST_F(SqlPluginTest, HostileReadsAreAnsweredWithAClearError) {
  // Without this load the well-formed selects below would be refused as not loaded.
  ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:station-mirror.db"}}).ok);
  // Takes the body as raw text, since a Json value could not carry the ill-formed byte or the
  // unclosed brackets.
  auto select_raw = [&](const std::string& body) {
    std::optional<Reply> out;
    router.call({"main", true}, "plugin:sql|select", body, [&](Reply r) { out = std::move(r); });
    while (!out) front.run_one();
    return *out;
  };
  const std::string db = R"("db":"sqlite:station-mirror.db")";
  std::string deep = "[";
  // Makes 100,001 opening brackets and no closing one. The depth limit of 256 must be reported
  // long before the missing end is reached.
  for (int i = 0; i < 100000; ++i) deep += "[";
  std::string spaced = "SELECT 1 AS v";
  // Pads the 13-byte query with spaces to 65,536 bytes; it must still answer its row.
  spaced.resize(64 * 1024, ' ');
  struct Case {
    std::string body;
    bool ok;
    std::string answer;  // the rows, or the error (or a part of it)
  };
  // The j delimiter is needed because a body such as VALUES (1)" contains the characters that
  // would end a plain raw string.
  const Case cases[] = {
      {"{" + db + R"j(,"query":"SELECT 1 AS v","values":[]})j", true, R"j([{"v":1}])j"},
      {"{" + db + R"j(,"query":")j" + spaced + R"j(","values":[]})j", true, R"j([{"v":1}])j"},
      {"{" + db + R"j(,"query":"SELECT 1\u0000 AS v","values":[]})j", false, "the query holds a NUL character"},
      {"{" + db + R"j(,"query":"SELECT ?","values":[{"a":1}]})j", false, "station transaction values must be scalar"},
      {"{" + db + R"j(,"query":"SELECT 1","values":[1]})j", false, "wrong number of values: the query needs 0, 1 given"},
      {"{" + db + R"j(,"query":"INSERT INTO nowhere VALUES (1)","values":[]})j", false, "no such table: nowhere"},
      {"{" + db + ",\"query\":\"SELECT \xff\",\"values\":[]}", false, "ill-formed UTF-8 byte"},
      {"{" + db + R"j(,"query":"SELECT ?","values":)j" + deep, false, "arrays and objects nest deeper than 256 levels"},
      {"{" + db + R"j(,"query":5,"values":[]})j", false,
       "invalid argument `query` for command `plugin:sql|select`: invalid type: number, expected a string"},
  };
  for (const auto& c : cases) {
    Reply r = select_raw(c.body);
    const std::string shown = c.body.substr(0, 80);
    // The replace handler keeps dump from throwing if a reply holds ill-formed UTF-8.
    EXPECT_EQ(r.ok, c.ok) << shown << " answered " << r.value.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (c.ok) {
      EXPECT_EQ(r.value, Json::parse(c.answer)) << shown;
    } else {
      ASSERT_TRUE(r.value.is_string()) << shown;
      EXPECT_NE(r.value.get<std::string>().find(c.answer), std::string::npos) << shown << ": " << r.value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
}

}  // namespace
}  // namespace station::bridge
