// The bound on what one select may answer: rows and cells are counted as
// they are read, on the worker's connections and on the one for reads
// answered at once, and an answer past the bound is refused with its own
// error while the memory it took stays near the bound.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/store/sql_connection.hpp"
#include "core/store/sql_facility.hpp"
#include "store_fixture.hpp"

namespace station::store {
namespace {

using testing::TempDir;

constexpr std::string_view kDb = kStationDatabaseAddress;
constexpr std::size_t kMiB = 1024 * 1024;

// The most memory this process has held so far, in bytes.
std::size_t peak_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

class AnswerLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(small.load(kDb));
    ASSERT_TRUE(full.load(kDb));
  }

  TempDir home;
  // A bound of one MiB; the read budget of a minute keeps a loaded machine
  // from making a read at once give up on time instead.
  SqlFacility small{home.path() / "small", 4, std::chrono::minutes(1), std::chrono::minutes(1), kMiB};
  // The station's own bound.
  SqlFacility full{home.path() / "full", 4, std::chrono::minutes(1), std::chrono::minutes(1)};
};

TEST_F(AnswerLimitTest, AnswersPastTheBoundAreRefusedOnEveryRoute) {
  const std::string refused = answer_limit_text(kMiB);
  EXPECT_EQ(refused,
            "the answer of the select is larger than 1 MiB and was refused; select fewer rows or smaller values");
  struct Case {
    const char* name;
    const char* query;
    bool fits;
  };
  const Case cases[] = {
      {"a text well under the bound", "SELECT printf('%.*c', 900000, 'x') AS t", true},
      {"many small rows", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 5000) SELECT x FROM c",
       true},
      {"a small blob", "SELECT CAST(printf('%.*c', 1000, 'x') AS BLOB) AS b", true},
      {"a text past the bound", "SELECT printf('%.*c', 2000000, 'x') AS t", false},
      {"a blob whose JSON form passes it", "SELECT randomblob(100000) AS b", false},
      {"a zeroblob of 32 MiB", "SELECT zeroblob(33554432) AS b", false},
      {"rows without end", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c", false},
      {"four million rows", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 4000000) SELECT x FROM c",
       false},
      {"statements that pass it only together",
       "SELECT printf('%.*c', 600000, 'x') AS t; SELECT printf('%.*c', 600000, 'y') AS t", false},
      {"a text of invalid UTF-8 past the bound", "SELECT CAST(zeroblob(2000000) AS TEXT) || CAST(x'FF' AS TEXT) AS t", false},
      {"long column names", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 3000) "
                            "SELECT x AS \"a name of one hundred and twenty-eight characters, or so, repeated to make "
                            "every cell of this answer weigh more than its value ....\", x AS b, x AS c FROM c",
       false},
  };
  for (const auto& c : cases) {
    auto pooled = small.select(kDb, c.query, {});
    auto now = small.select_now(kDb, c.query, {});
    if (c.fits) {
      ASSERT_TRUE(pooled) << c.name << ": " << pooled.error();
      ASSERT_TRUE(now.has_value()) << c.name << " was not answered at once";
      EXPECT_EQ(*now, *pooled) << c.name;
    } else {
      ASSERT_FALSE(pooled) << c.name << " was answered";
      EXPECT_EQ(pooled.error(), refused) << c.name;
      EXPECT_FALSE(now.has_value()) << c.name << " was answered at once";
    }
    // The refusal leaves both connections as they were.
    auto after = small.select(kDb, "SELECT 1 AS one", {});
    ASSERT_TRUE(after) << c.name << ": " << after.error();
    EXPECT_EQ(*after, Json::parse(R"([{"one":1}])")) << c.name;
    EXPECT_EQ(small.select_now(kDb, "SELECT 2 AS two", {}), Json::parse(R"([{"two":2}])")) << c.name;
  }
  // Writes answer no rows and are not bounded by it.
  ASSERT_TRUE(small.execute(kDb, "CREATE TABLE big (t TEXT)", {}));
  ASSERT_TRUE(small.execute(kDb, "INSERT INTO big VALUES (printf('%.*c', 2000000, 'x'))", {}));
  auto length = small.select(kDb, "SELECT length(t) AS n FROM big", {});
  ASSERT_TRUE(length) << length.error();
  EXPECT_EQ(*length, Json::parse(R"([{"n":2000000}])"));
  EXPECT_EQ(small.select(kDb, "SELECT t FROM big", {}).error(), refused);
}

TEST_F(AnswerLimitTest, TheStationsBoundTakesItsLargestReadsAndRefusesHugeBlobsBeforeTheyAreCopied) {
  // A product photo of 20 MB as base64 text, and a hundred thousand code
  // hashes, are answered.
  auto photo = full.select(kDb, "SELECT printf('%.*c', 20000000, 'A') AS bytes_base64", {});
  ASSERT_TRUE(photo) << photo.error();
  EXPECT_EQ((*photo)[0]["bytes_base64"].get_ref<const std::string&>().size(), 20000000u);
  auto codes = full.select(kDb,
                           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 100000) "
                           "SELECT lower(hex(randomblob(32))) AS code_hash FROM c",
                           {});
  ASSERT_TRUE(codes) << codes.error();
  EXPECT_EQ(codes->size(), 100000u);
  photo = codes = Json();

  // A blob whose JSON form would pass the bound is refused before it is
  // read out: the memory of the process hardly moves.
  const std::size_t before = peak_memory();
  for (const char* query : {"SELECT zeroblob(33554432) AS b", "SELECT zeroblob(16777216) AS b"}) {
    auto r = full.select(kDb, query, {});
    ASSERT_FALSE(r) << query << " was answered";
    EXPECT_EQ(r.error(), answer_limit_text(kAnswerLimit)) << query;
    EXPECT_EQ(r.error(), "the answer of the select is larger than 256 MiB and was refused; select fewer rows or "
                         "smaller values");
  }
  // SQLite makes a value whole before it is counted: no value may be larger
  // than the station's largest, whether it is answered or only computed.
  for (const char* query : {"SELECT zeroblob(1000000000) AS b, 1 AS c",
                            "SELECT length(randomblob(900000000)) AS n"}) {
    auto r = full.select(kDb, query, {});
    ASSERT_FALSE(r) << query << " was answered";
    EXPECT_EQ(r.error(), "string or blob too big") << query;
  }
  EXPECT_LT(peak_memory(), before + 64 * kMiB);
}

}  // namespace
}  // namespace station::store
