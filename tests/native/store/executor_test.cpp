/*
 * Runs batches of SQL statements through grant_atomic_execute on a real SQLite file and checks the
 * change count of each statement, the error texts and the undoing of a failed batch. The fixture
 * builds its schema through a separate raw connection before a batch runs, and the tests read the
 * same file through such a connection afterwards, so they see what was committed and not what the
 * executor claims. The last two tests do without the fixture: one offers directories with no
 * usable database, the other sends the operation through the command dispatcher and waits for its
 * reply.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/app/station.hpp"
#include "core/commands/command_table.hpp"
#include "core/commands/dispatcher.hpp"
#include "core/store/grant_transaction.hpp"
#include "core/store/sql_value.hpp"
#include "store_fixture.hpp"

namespace station::store {
namespace {

using testing::RawDb;
using testing::st;
using testing::TempDir;

class ExecutorTest : public ::testing::Test {
 protected:
  // The file has to exist before a batch runs, because the executor does not create it. An insert
  // into item makes its trigger add three audit rows, so a count that included trigger work would
  // be 4 and not 1. The two equal rows in holder make an UPDATE without WHERE count 2.
  void SetUp() override {
    RawDb db(file());
    db.exec(R"(
      CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT UNIQUE, n);
      CREATE TABLE audit(x);
      CREATE TRIGGER item_audit AFTER INSERT ON item BEGIN
        INSERT INTO audit VALUES (1); INSERT INTO audit VALUES (2); INSERT INTO audit VALUES (3);
      END;
      CREATE TABLE guarded(v);
      CREATE TRIGGER guarded_check BEFORE INSERT ON guarded WHEN NEW.v < 0 BEGIN
        SELECT RAISE(ABORT, 'OFFLINE_GRANT_BOX_CLOSE_CONFLICT');
      END;
      CREATE TABLE holder(v);
      INSERT INTO holder VALUES (1), (1);
    )");
  }

  // The executor is given only the directory, so this name must match the one it opens there.
  std::filesystem::path file() const { return dir.path() / "station-mirror.db"; }
  Result<std::vector<std::uint64_t>> run(const std::vector<AtomicStatement>& batch) {
    return grant_atomic_execute(dir.path(), batch);
  }
  // Success becomes a text as well, so a batch that wrongly succeeds fails the comparison with a
  // readable message.
  std::string error_of(const std::vector<AtomicStatement>& batch) {
    auto r = run(batch);
    return r ? std::string("(succeeded)") : r.error();
  }

  TempDir dir;
};

TEST_F(ExecutorTest, CountsEachStatementsOwnChanges) {
  auto counts = run({st("INSERT INTO item(name) VALUES (?)", {"a"}), st("SELECT * FROM item"),
                     st("UPDATE holder SET v = v + 1;")});
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{1, 0, 2}));
  RawDb db(file());
  EXPECT_EQ(db.count("audit"), 3) << "the trigger ran, its rows just do not count";
  // Both rows went from 1 to 2, which sums to 4; scalar answers text, hence the quotes.
  EXPECT_EQ(db.scalar("SELECT sum(v) FROM holder"), "4");
}

TEST_F(ExecutorTest, StatementsWithoutSqlCountZero) {
  // SQLite's change counter keeps the value of the last INSERT, UPDATE or DELETE. Read blindly
  // after CREATE INDEX it would still say 1, from the insert before it.
  auto counts = run({st(" "), st(";"), st("INSERT INTO holder VALUES (5)"), st("CREATE INDEX holder_v ON holder(v)")});
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{0, 0, 1, 0}))
      << "a schema statement does not inherit the previous statement's count";
}

TEST_F(ExecutorTest, ExpectedChangesIsEnforced) {
  struct Case {
    const char* name;
    std::vector<AtomicStatement> batch;
    bool ok;
  };
  // The third argument of st is the expected count. In the first case the UPDATE changes 0 rows
  // where 1 is expected, after an insert that must then be undone. In the second, one row is
  // inserted where 0 is expected, which would pass if zero were taken to mean no expectation.
  const Case cases[] = {
      {"update matching no row", {st("INSERT INTO holder VALUES (9)"), st("UPDATE item SET n = 1 WHERE id = 42", {}, 1)}, false},
      {"zero is checked", {st("INSERT INTO holder VALUES (9)", {}, 0)}, false},
      {"matching count", {st("UPDATE holder SET v = 7", {}, 2)}, true},
      {"absent is not checked", {st("UPDATE holder SET v = 8")}, true},
  };
  for (const auto& c : cases) {
    RawDb db(file());
    // Taken anew for each case, because the cases share one database and the successful ones
    // change holder for those that follow.
    const auto before = db.scalar("SELECT group_concat(v) FROM holder");
    auto r = run(c.batch);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error(), kOwnerConflictText) << c.name;
      EXPECT_EQ(db.scalar("SELECT group_concat(v) FROM holder"), before) << c.name << ": nothing persists";
    }
  }
}

TEST_F(ExecutorTest, DatabaseErrorsKeepSqlitesMessageAndUndoTheBatch) {
  const std::string unique = error_of({st("INSERT INTO item(name) VALUES ('a')"), st("INSERT INTO item(name) VALUES ('a')")});
  EXPECT_EQ(unique, "station transaction failed: UNIQUE constraint failed: item.name");

  // RAISE(ABORT) by itself undoes only the statement that raised it. That 'b' is gone as well at
  // the end shows the executor rolling back the whole transaction.
  const std::string raised = error_of({st("INSERT INTO item(name) VALUES ('b')"), st("INSERT INTO guarded VALUES (-1)")});
  EXPECT_TRUE(raised.starts_with(kStatementFailedPrefix)) << raised;
  EXPECT_NE(raised.find("OFFLINE_GRANT_BOX_CLOSE_CONFLICT"), std::string::npos) << raised;

  const std::string syntax = error_of({st("INSERT INTO item(name) VALUES ('c')"), st("SELEC 1")});
  EXPECT_EQ(syntax, "station transaction failed: near \"SELEC\": syntax error");

  // Two values for one placeholder: the batch fails instead of dropping the extra one.
  const std::string count = error_of({st("INSERT INTO item(name) VALUES (?)", {"d", "e"})});
  EXPECT_TRUE(count.starts_with(kStatementFailedPrefix)) << count;

  // Checked once for the four batches: a surviving item row would also have left three audit rows.
  RawDb db(file());
  EXPECT_EQ(db.count("item"), 0);
  EXPECT_EQ(db.count("audit"), 0);
}

TEST_F(ExecutorTest, BindsValuesByJsonType) {
  struct Case {
    const char* json;
    const char* type;
    const char* stored;
  };
  // Column v has no declared type, so SQLite converts nothing on storing and typeof shows how the
  // value was bound. The first two rows are the limits of a signed 64-bit integer. 1e2 is a whole
  // number yet stays real because of how it is written, and digits inside quotes stay text.
  const Case cases[] = {
      {"9223372036854775807", "integer", "9223372036854775807"},
      {"-9223372036854775808", "integer", "-9223372036854775808"},
      {"1.5", "real", "1.5"},
      {"1e2", "real", "100.0"},
      {"true", "integer", "1"},
      {"false", "integer", "0"},
      {"null", "null", "NULL"},
      {"\"9223372036854775807\"", "text", "9223372036854775807"},
  };
  for (const auto& c : cases) {
    // Emptying the table first leaves one row, so the scalar reads below can only find the new
    // value.
    auto r = run({st("DELETE FROM holder"), st("INSERT INTO holder VALUES (?)", {Json::parse(c.json)})});
    ASSERT_TRUE(r) << c.json << ": " << r.error();
    RawDb db(file());
    EXPECT_EQ(db.scalar("SELECT typeof(v) FROM holder"), c.type) << c.json;
    EXPECT_EQ(db.scalar("SELECT v FROM holder"), c.stored) << c.json;
  }
}

TEST_F(ExecutorTest, RefusedValuesEndTheBatchAfterEarlierStatementsRan) {
  struct Case {
    const char* json;
    std::string_view error;
  };
  // The first number is one above the largest signed 64-bit integer and the second is the largest
  // unsigned one. JSON can carry both, an SQLite integer neither.
  const Case cases[] = {
      {"9223372036854775808", kIntegerOverflowText},
      {"18446744073709551615", kIntegerOverflowText},
      {"[1]", kNotScalarText},
      {"{\"a\":1}", kNotScalarText},
  };
  for (const auto& c : cases) {
    // coalesce would pick the 1 and leave the second value unused, yet the batch is refused: the
    // check is on the values handed over, not on what the statement does with them.
    auto r = run({st("INSERT INTO item(name) VALUES ('x')"), st("UPDATE holder SET v = 3"),
                  st("INSERT INTO holder VALUES (coalesce(?, ?))", {1, Json::parse(c.json)})});
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  RawDb db(file());
  EXPECT_EQ(db.count("item"), 0);
  EXPECT_EQ(db.scalar("SELECT group_concat(v) FROM holder"), "1,1");
}

// Values are made SQLite values before their statement is even prepared:
// whatever else is wrong with the statement, a refused value answers its own
// text.
TEST_F(ExecutorTest, RefusedValuesAnswerTheirOwnTextBeforeTheStatementIsLookedAt) {
  struct Case {
    const char* sql;
    const char* values;
    std::string_view error;
  };
  // Most rows hold a second defect that would give another error if the value were fine: a syntax
  // error, a value without a placeholder, one value too many, a transaction end. In the fourth the
  // nested array is the only one.
  const Case cases[] = {
      {"SELEC ?", "[[1]]", kNotScalarText},
      {"INSERT INTO holder VALUES (1)", "[{\"a\":1}]", kNotScalarText},
      {"INSERT INTO holder VALUES (?)", "[1, 9223372036854775808]", kIntegerOverflowText},
      {"INSERT INTO holder VALUES (?, ?)", "[1, [2]]", kNotScalarText},
      {"END", "[[1]]", kNotScalarText},
  };
  for (const auto& c : cases) {
    // The outer array is the value list itself, so "[[1]]" yields a single value, the array [1].
    const auto values = Json::parse(c.values);
    auto r = run({st("INSERT INTO item(name) VALUES ('x')"),
                  st(c.sql, std::vector<Json>(values.begin(), values.end()))});
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error(), c.error) << c.sql;
  }
  RawDb db(file());
  EXPECT_EQ(db.count("item"), 0);
  EXPECT_EQ(db.count("holder"), 2);
}

TEST_F(ExecutorTest, TransactionEndingStatementsAreRefusedAndLeaveNothingBehind) {
  // END is SQLite's synonym for COMMIT. Let through after the insert of 'y', it would commit that
  // row in the middle of the batch and leave the rest outside the transaction.
  const std::vector<AtomicStatement> batches[] = {
      {st("END")},
      {st("INSERT INTO item(name) VALUES ('y')"), st("END TRANSACTION")},
      {st("INSERT INTO item(name) VALUES ('z')"), st("end;")},
  };
  for (const auto& batch : batches) {
    // Validation accepts these batches, so the refusal below has to come from the execution
    // itself.
    ASSERT_TRUE(validate_grant_statements(batch)) << "the word rules let it through";
    EXPECT_EQ(error_of(batch), kTransactionControlText) << batch.back().sql;
  }
  RawDb db(file());
  EXPECT_EQ(db.count("item"), 0);

  // The same word closing a CASE expression must still work, so a plain search for END would be
  // too strict. Row 1 becomes 10 and row 2 becomes 20.
  auto with_case = run({st("UPDATE holder SET v = CASE WHEN rowid = 1 THEN 10 ELSE 20 END")});
  ASSERT_TRUE(with_case) << with_case.error();
  EXPECT_EQ(db.scalar("SELECT group_concat(v) FROM holder"), "10,20");
}

// Batches that race for the same row: file locking orders them, and the
// row count tells every batch but the first that someone got there before.
TEST_F(ExecutorTest, ConcurrentBatchesNoticeEachOtherThroughTheirCounts) {
  RawDb(file()).exec("CREATE TABLE claim(id INTEGER PRIMARY KEY, owner TEXT); INSERT INTO claim VALUES (1, NULL)");
  constexpr int kRacers = 4;
  std::vector<std::future<Result<std::vector<std::uint64_t>>>> racers;
  // The async policy gives each batch its own thread; a deferred one would run inside get(), one
  // after another, with no race at all.
  for (int i = 0; i < kRacers; ++i)
    racers.push_back(std::async(std::launch::async, [this, i] {
      const std::string me = "racer-" + std::to_string(i);
      // The first batch to get the row changes 1 row. A later one finds owner already set, changes
      // 0 where 1 is expected, and fails before its insert can persist.
      return run({st("UPDATE claim SET owner = ? WHERE id = 1 AND owner IS NULL", {me}, 1),
                  st("INSERT INTO item(name) VALUES (?)", {me})});
    }));
  int won = 0;
  for (auto& f : racers) {
    // Losers must report the conflict; a lock error from SQLite would fail the test.
    auto r = f.get();
    if (r) ++won;
    else EXPECT_EQ(r.error(), kOwnerConflictText);
  }
  EXPECT_EQ(won, 1);
  RawDb db(file());
  EXPECT_EQ(db.count("item"), 1);
  // Which racer wins is open, but the claim and the item must come from the same batch.
  EXPECT_EQ(db.scalar("SELECT owner FROM claim"), db.scalar("SELECT name FROM item"));
}

TEST(ExecutorOpen, AnswersUnavailableWithoutCreatingOrTouchingTheDatabase) {
  TempDir dir;
  const auto file = dir.path() / "station-mirror.db";
  const std::vector<AtomicStatement> batch = {st("SELECT 1")};

  // A plain SQLite open would create the missing file, so its absence is checked as well.
  EXPECT_EQ(grant_atomic_execute(dir.path(), batch).error(), kDatabaseUnavailableText);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(grant_atomic_execute(dir.path() / "missing-folder", batch).error(), kDatabaseUnavailableText);
  EXPECT_EQ(grant_atomic_execute({}, batch).error(), kDirectoryUnavailableText);
  EXPECT_EQ(grant_atomic_execute({}, {st("BEGIN")}).error(), kTransactionControlText) << "validation comes first";

  // SQLite notices foreign content only when it first reads the file, not when it opens it. The
  // answer must still be the unavailable text and not a failed statement.
  std::ofstream(file) << "this is a text file, not a database, and long enough to have a header....";
  EXPECT_EQ(grant_atomic_execute(dir.path(), batch).error(), kDatabaseUnavailableText);
}

// The command as the page calls it: arguments read on the caller's side, the
// batch run as a task.
TEST(GrantAtomicExecuteCommand, RunsAsATaskWithTheStationsDatabase) {
  TempDir dir;
  RawDb(dir.path() / "station-mirror.db").exec("CREATE TABLE t(v)");
  NullEventSink events;
  Station station(*build_app_config(), StationPaths{dir.path()}, events, 2, 1);
  CommandTable table = build_command_table();

  // Blocks until the reply arrives, which also keeps the locals captured by reference alive for as
  // long as the task may answer.
  auto call = [&](const std::string& args) {
    std::promise<Reply> answer;
    auto parsed = parse_json_checked(args);
    EXPECT_TRUE(parsed);
    Invocation inv{"grant_atomic_execute", std::move(parsed).value(), [&](Reply r) { answer.set_value(std::move(r)); }};
    EXPECT_TRUE(dispatch_command(std::move(inv), station, table));
    return answer.get_future().get();
  };

  // A statement may be a pair of SQL and values or an object with named fields; this batch mixes
  // the two forms.
  Reply ok = call(
      R"js({"statements":[["INSERT INTO t VALUES (?)",[1]],{"sql":"UPDATE t SET v = 2","values":[],"expectedChanges":1}]})js");
  EXPECT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(ok.value, Json::parse("[1,1]"));

  Reply conflict = call(R"({"statements":[{"sql":"UPDATE t SET v = 3","values":[],"expectedChanges":5}]})");
  EXPECT_FALSE(conflict.ok);
  EXPECT_EQ(conflict.value, kOwnerConflictText);

  // A negative count is refused while the arguments are read, and the message names the
  // statement's index and the field.
  Reply bad = call(R"({"statements":[{"sql":"SELECT 1","values":[],"expectedChanges":-1}]})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value,
            "invalid argument `statements` for command `grant_atomic_execute`: statement 0: field "
            "`expectedChanges`: invalid value: integer `-1`, expected u64");

  Reply missing = call("{}");
  EXPECT_EQ(missing.value, "command grant_atomic_execute is missing required key statements");

  Reply size = call(R"({"statements":[]})");
  EXPECT_EQ(size.value, kBatchSizeText);
  // Only the first call left a trace: it inserted 1 and made it 2, and the conflicting update to 3
  // was undone.
  EXPECT_EQ(RawDb(dir.path() / "station-mirror.db").scalar("SELECT v FROM t"), "2");
}

}  // namespace
}  // namespace station::store
