// The atomic executor on a connection opened before its batch: what a
// connection opened early could get wrong, against what a connection opened
// for the batch would do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/app/station.hpp"
#include "core/commands/command_table.hpp"
#include "core/commands/dispatcher.hpp"
#include "core/store/batch_standby.hpp"
#include "core/store/grant_transaction.hpp"
#include "store_fixture.hpp"

namespace station::store {
namespace {

using testing::RawDb;
using testing::st;
using testing::TempDir;

constexpr const char* kSchema = R"(
  CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT UNIQUE);
  CREATE TABLE audit(x);
  CREATE TRIGGER item_audit AFTER INSERT ON item BEGIN INSERT INTO audit VALUES ('first trigger'); END;
  CREATE TABLE origin(name TEXT);
)";

void make_database(const std::filesystem::path& file, const std::string& origin) {
  RawDb db(file);
  db.exec(kSchema);
  db.exec("INSERT INTO origin VALUES ('" + origin + "')");
}

// How many of this process's open files are `file` (or what was `file`
// before it was removed or replaced): the connections still holding it.
int open_handles(const std::filesystem::path& file) {
  const std::string name = std::filesystem::weakly_canonical(file).string();
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && (target == name || target == name + " (deleted)")) ++count;
  }
  return count;
}

class BatchStandbyTest : public ::testing::Test {
 protected:
  void SetUp() override { make_database(file(), "original"); }
  std::filesystem::path file() const { return dir.path() / "station-mirror.db"; }
  Result<std::vector<std::uint64_t>> run(const std::vector<AtomicStatement>& batch) {
    return grant_atomic_execute(dir.path(), batch, kStatementLimit, &standby);
  }
  void make_ready() {
    standby.make_ready(file());
    ASSERT_TRUE(standby.ready()) << "a standby for the fixture's database";
  }

  TempDir dir;
  BatchStandby standby;
};

// A file renamed over the database or taken away after the standby opened:
// the batch meets the file the path names now, as a connection opened for
// it would, and never the one the standby had open.
TEST_F(BatchStandbyTest, ABatchMeetsTheFileThePathNamesNow) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& dir, const std::filesystem::path& file)> change;
    bool lands;  // the batch writes into the file at the path
  };
  const Case cases[] = {
      {"replaced by a restored copy",
       [](const auto& dir, const auto& file) {
         make_database(dir / "restored.db", "restored");
         std::filesystem::rename(dir / "restored.db", file);
       },
       true},
      {"removed", [](const auto&, const auto& file) { std::filesystem::remove(file); }, false},
      {"moved away", [](const auto& dir, const auto& file) { std::filesystem::rename(file, dir / "moved.db"); },
       false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file());
    std::filesystem::remove(dir.path() / "moved.db");
    make_database(file(), "original");
    make_ready();
    c.change(dir.path(), file());

    auto counts = run({st("INSERT INTO item(name) VALUES (?)", {"after"}), st("UPDATE origin SET name = name", {}, 1)});
    if (c.lands) {
      EXPECT_TRUE(counts) << c.name << ": " << counts.error();
      if (!counts) continue;
      EXPECT_EQ(*counts, (std::vector<std::uint64_t>{1, 1})) << c.name;
      RawDb db(file());
      EXPECT_EQ(db.scalar("SELECT name FROM origin"), "restored") << c.name;
      EXPECT_EQ(db.scalar("SELECT group_concat(name) FROM item"), "after") << c.name;
      EXPECT_EQ(db.scalar("SELECT group_concat(x) FROM audit"), "first trigger") << c.name;
    } else {
      EXPECT_FALSE(counts) << c.name << ": the batch answered " << Json(*counts).dump();
      if (counts) continue;
      EXPECT_EQ(counts.error(), kDatabaseUnavailableText) << c.name;
      EXPECT_FALSE(std::filesystem::exists(file())) << c.name << ": the file is never created";
    }
    EXPECT_EQ(open_handles(file()), 0) << c.name << ": the standby and the batch's connection are closed";
  }
  RawDb moved(dir.path() / "moved.db");
  EXPECT_EQ(moved.count("item"), 0) << "nothing went into the file that moved away";
}

// Another connection changes the schema after the standby read it: the
// batch runs against the schema as it is now (a table added, a column added,
// a trigger made again with another body).
TEST_F(BatchStandbyTest, ABatchSeesTheSchemaAsChangedAfterTheStandbyReadIt) {
  make_ready();
  RawDb(file()).exec(R"(
    CREATE TABLE later(v);
    ALTER TABLE item ADD COLUMN colour TEXT NOT NULL DEFAULT 'none';
    DROP TRIGGER item_audit;
    CREATE TRIGGER item_audit AFTER INSERT ON item BEGIN
      INSERT INTO audit VALUES ('second trigger: ' || NEW.colour);
    END;
  )");

  auto counts = run({st("INSERT INTO item(name, colour) VALUES (?, ?)", {"a", "red"}), st("INSERT INTO later VALUES (1)")});
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{1, 1}));
  RawDb db(file());
  EXPECT_EQ(db.scalar("SELECT group_concat(x) FROM audit"), "second trigger: red");
  EXPECT_EQ(db.count("later"), 1);
}

// A batch that fails on the standby is undone as on any connection, and the
// standby it used is not handed to the next batch.
TEST_F(BatchStandbyTest, AFailedBatchOnTheStandbyLeavesNothingAndItsConnectionIsClosed) {
  make_ready();
  auto failed = run({st("INSERT INTO item(name) VALUES ('a')"), st("INSERT INTO item(name) VALUES ('a')")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "station transaction failed: UNIQUE constraint failed: item.name");
  EXPECT_FALSE(standby.ready()) << "a standby serves one batch";
  EXPECT_EQ(open_handles(file()), 0);
  {
    RawDb db(file());
    EXPECT_EQ(db.count("item"), 0);
    EXPECT_EQ(db.count("audit"), 0);
  }

  make_ready();
  auto next = run({st("INSERT INTO item(name) VALUES ('a')")});
  ASSERT_TRUE(next) << next.error();
  RawDb db(file());
  EXPECT_EQ(db.scalar("SELECT group_concat(name) FROM item"), "a");
  EXPECT_EQ(db.count("audit"), 1);
}

// The folder is resolved for every batch: a standby for another folder's
// file is closed, and the batch runs where its own folder says.
TEST_F(BatchStandbyTest, AStandbyForAnotherFolderIsClosedAndNotUsed) {
  TempDir other;
  make_database(other.path() / "station-mirror.db", "other");
  standby.make_ready(other.path() / "station-mirror.db");
  ASSERT_TRUE(standby.ready());

  auto counts = run({st("INSERT INTO item(name) VALUES ('here')")});
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(RawDb(file()).count("item"), 1);
  EXPECT_EQ(RawDb(other.path() / "station-mirror.db").count("item"), 0);
  EXPECT_EQ(open_handles(other.path() / "station-mirror.db"), 0) << "the other folder's standby is closed";
}

TEST_F(BatchStandbyTest, NoStandbyForAMissingFileNorOnceClosed) {
  std::filesystem::remove(file());
  standby.make_ready(file());
  EXPECT_FALSE(standby.ready());
  EXPECT_FALSE(std::filesystem::exists(file())) << "making a standby never creates the file";
  EXPECT_EQ(run({st("SELECT 1")}).error(), kDatabaseUnavailableText) << "the batch reports its own opening";

  make_database(file(), "original");
  make_ready();
  standby.close();
  EXPECT_FALSE(standby.ready());
  EXPECT_EQ(open_handles(file()), 0);
  standby.make_ready(file());
  EXPECT_FALSE(standby.ready()) << "a closed standby makes no other";
}

// Through the command as the page calls it: after a batch the station makes
// the next standby ready on its own, a batch takes it, and none outlives
// the station.
TEST(GrantAtomicExecuteStandby, TheStationMakesTheNextStandbyAfterEachBatchAndClosesItAtTheEnd) {
  TempDir dir;
  const auto file = dir.path() / "station-mirror.db";
  make_database(file, "original");
  NullEventSink events;
  auto station = std::make_unique<Station>(*build_app_config(), StationPaths{dir.path()}, events, 2, 1);
  CommandTable table = build_command_table();
  auto call = [&](const std::string& args) {
    std::promise<Reply> answer;
    Invocation inv{"grant_atomic_execute", *parse_json_checked(args), [&](Reply r) { answer.set_value(std::move(r)); }};
    EXPECT_TRUE(dispatch_command(std::move(inv), *station, table));
    return answer.get_future().get();
  };
  // After a batch's answer the station opens the next standby and closes
  // the batch's connection: then the standby alone holds the file.
  auto wait_for_standby = [&]() -> ::testing::AssertionResult {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!station->batch_standby()->ready() || open_handles(file) != 1) {
      if (std::chrono::steady_clock::now() >= deadline)
        return ::testing::AssertionFailure()
               << "waited 10 s for the station's standby alone to hold the file after a batch; standby ready: "
               << station->batch_standby()->ready() << ", open handles on the file: " << open_handles(file);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionSuccess();
  };

  Reply first = call(R"js({"statements":[["INSERT INTO item(name) VALUES (?)",["one"]]]})js");
  ASSERT_TRUE(first.ok) << first.value.dump();
  ASSERT_TRUE(wait_for_standby());

  make_database(dir.path() / "restored.db", "restored");
  std::filesystem::rename(dir.path() / "restored.db", file);
  Reply second = call(R"js({"statements":[["INSERT INTO item(name) VALUES (?)",["two"]]]})js");
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(RawDb(file).scalar("SELECT group_concat(name) FROM item"), "two");

  ASSERT_TRUE(wait_for_standby());
  station.reset();
  EXPECT_EQ(open_handles(file), 0) << "no connection outlives the station";
}

}  // namespace
}  // namespace station::store
