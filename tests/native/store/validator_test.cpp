/*
 * Checks the two steps a batch of SQL statements goes through, each with a table of cases. One
 * test builds batches in memory and compares the validator's first complaint, or its success, with
 * the expected text. The other parses JSON and checks which statement shapes the reader accepts
 * and the exact reason it gives for refusing the rest. The tests share no state, and neither opens
 * a database, so the SQL is only text here.
 */
#include <gtest/gtest.h>

#include "core/store/grant_transaction.hpp"

namespace station::store {
namespace {

// Fills the values with that many copies of 1, because the validator cases depend on how many
// there are.
AtomicStatement st(std::string sql, std::size_t values = 0) {
  return AtomicStatement{std::move(sql), std::vector<Json>(values, Json(1)), std::nullopt};
}

std::vector<AtomicStatement> many(std::size_t n) { return std::vector<AtomicStatement>(n, st("SELECT 1")); }

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kOk;
// The expected texts come from the store's own constants, so rewording a message there does not
// break the table.
const std::string kSize(kBatchSizeText);
const std::string kBounds(kStatementBoundsText);
const std::string kOne(kOneStatementText);
const std::string kControl(kTransactionControlText);

TEST(ValidateGrantStatements, AnswersTheFirstFailureOrSuccess) {
  const std::string upd = "UPDATE t SET a = 1 WHERE id = ?";
  // 32,768 letters make 65,536 bytes, exactly the limit, so one added space is refused: the limit
  // counts bytes, not letters.
  const std::string cyrillic = repeat("\xD0\xB4", 32768);  // "д", two bytes each
  struct Case {
    const char* name;
    std::vector<AtomicStatement> batch;
    std::string expected;
  };
  // "SELECT 1" is 8 bytes, hence the subtraction in the size cases. A final semicolon may have
  // blanks around it, but a second one counts as another statement. Control words match whole and
  // in either case, even inside a quoted literal, while bound values are not searched. An
  // underscore or digit continues a word, but a non-ASCII letter ends it. That literal is split
  // because the c of commit would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"empty batch", {}, kSize},
      {"one statement", many(1), kOk},
      {"32 statements", many(32), kOk},
      {"33 statements", many(33), kSize},
      {"empty sql", {st("")}, kBounds},
      {"65536 bytes", {st("SELECT 1" + std::string(65536 - 8, ' '))}, kOk},
      {"65537 bytes", {st("SELECT 1" + std::string(65537 - 8, ' '))}, kBounds},
      {"32768 two-byte letters", {st(cyrillic)}, kOk},
      {"one byte over in two-byte letters", {st(cyrillic + " ")}, kBounds},
      {"256 values", {st("SELECT 1", 256)}, kOk},
      {"257 values", {st("SELECT 1", 257)}, kBounds},
      {"one final semicolon", {st(upd + ";")}, kOk},
      {"two final semicolons", {st(upd + ";;")}, kOne},
      {"blank before the semicolon", {st(upd + " ;")}, kOk},
      {"blanks and line breaks after the semicolon", {st(upd + ";  \r\n\t \n")}, kOk},
      {"Unicode spaces around", {st("\xC2\xA0\xE3\x80\x80" + upd + ";\xE2\x80\xA8\xC2\x85")}, kOk},
      {"semicolon, Unicode space, semicolon", {st(upd + ";\xC2\xA0;")}, kOne},
      {"two statements", {st("SELECT 1; SELECT 2")}, kOne},
      {"trailing line comment", {st("SELECT 1 -- why")}, kOne},
      {"block comment inside", {st("SELECT /* x */ 1")}, kOne},
      {"begin immediate", {st("begin immediate")}, kControl},
      {"Begin Immediate", {st("Begin IMMEDIATE")}, kControl},
      {"quoted rollback literal", {st("INSERT INTO t(v) VALUES ('rollback')")}, kControl},
      {"rollback as a bound value", {AtomicStatement{"INSERT INTO t(v) VALUES (?)", {"rollback"}, std::nullopt}}, kOk},
      {"commit", {st("COMMIT")}, kControl},
      {"attach", {st("ATTACH 'x.db' AS x")}, kControl},
      {"detach", {st("detach x")}, kControl},
      {"pragma", {st("PRAGMA foreign_keys = OFF")}, kControl},
      {"release", {st("RELEASE s")}, kControl},
      {"savepoint", {st("SAVEPOINT s")}, kControl},
      {"dotted name", {st("SELECT x.commit FROM x")}, kControl},
      {"non-ASCII letter separates words", {st("SELECT \xC3\xA9" "commit")}, kControl},
      {"longer words are ordinary", {st("SELECT beginning, commit2 FROM pragma_table_info('t')")}, kOk},
      {"END, TRANSACTION and VACUUM pass the word test", {st("END TRANSACTION")}, kOk},
      {"blank statement", {st(" ")}, kOk},
      {"lone semicolon", {st(";")}, kOk},
      {"first failure wins", {st("SELECT 1 -- c"), st(std::string(70000, 'x'))}, kOne},
      {"statements are checked in order", {st("SELECT 1"), st("ROLLBACK"), st("")}, kControl},
  };
  for (const auto& c : cases) {
    auto result = validate_grant_statements(c.batch);
    // Folds success and failure into one string, so a single expected column serves both.
    EXPECT_EQ(result ? std::string() : result.error(), c.expected) << c.name;
  }
}

TEST(ReadAtomicStatements, AcceptsObjectAndArrayFormsAndRefusesMalformedElements) {
  // Json::parse throws on broken JSON, so each input must be well formed and is refused only for
  // its shape.
  auto read = [](const char* json) { return read_atomic_statements(Json::parse(json)); };

  // The array form is positional: sql, values, then an optional expected change count.
  auto both = read(R"([{"sql":"SELECT ?","values":[1]},["SELECT 2",[]],["SELECT 3",[],4],
                       {"sql":"SELECT 4","values":[],"expectedChanges":null}])");
  ASSERT_TRUE(both) << both.error();
  // Stops the test on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(both->size(), 4u);
  // The braces make a list holding the number 1, not one empty element.
  EXPECT_EQ((*both)[0].values, std::vector<Json>{1});
  EXPECT_FALSE((*both)[1].expected_changes);
  EXPECT_EQ((*both)[2].expected_changes, 4u);
  // An explicit null means the same as leaving the count out.
  EXPECT_FALSE((*both)[3].expected_changes);

  struct Case {
    const char* json;
    const char* reason;
  };
  // Statements are numbered from 0, so the last case, whose first element is good, reports
  // statement 1. A change count must be a whole number of zero or more: -1 and 1.5 fail with
  // different reasons.
  const Case refused[] = {
      {R"({"sql":"SELECT 1","values":[]})", "invalid type: object, expected a list"},
      {R"([{"sql":"SELECT 1"}])", "statement 0: missing field `values`"},
      {R"([{"sql":"SELECT 1","values":[],"extra":1}])", "statement 0: unknown field `extra`"},
      {R"([{"sql":1,"values":[]}])", "statement 0: field `sql`: invalid type: number, expected a string"},
      {R"([{"sql":"SELECT 1","values":{}}])", "statement 0: field `values`: invalid type: object, expected a list"},
      {R"([["SELECT 1",[],-1]])", "statement 0: field `expectedChanges`: invalid value: integer `-1`, expected u64"},
      {R"([["SELECT 1",[],1.5]])",
       "statement 0: field `expectedChanges`: invalid type: floating point `1.5`, expected u64"},
      {R"([["SELECT 1"]])", "statement 0: invalid length 1, expected a statement of 2 or 3 fields"},
      {R"([["SELECT 1",[],1,2]])", "statement 0: invalid length 4, expected a statement of 2 or 3 fields"},
      {R"([["SELECT 1",[]],"SELECT 2"])", "statement 1: invalid type: string, expected a record"},
  };
  for (const auto& c : refused) {
    auto r = read(c.json);
    // An unexpected success ends the test here, before error() is read from a result that has
    // none.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.reason) << c.json;
  }
}

}  // namespace
}  // namespace station::store
