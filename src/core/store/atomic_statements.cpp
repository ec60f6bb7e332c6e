// Reading and checking an atomic batch as the page sends it, before any
// database is opened: the statement rules and the `statements` argument.
#include "core/store/grant_transaction.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/store/white_space.hpp"

namespace station::store {
namespace {

// Words are stored in capitals because has_control_word upper-cases what it reads before
// comparing. END is not listed, so it passes here; ControlGuard refuses it when the batch prepares
// the statement.
constexpr std::array<std::string_view, 8> kControlWords = {
    "BEGIN", "COMMIT", "ATTACH", "DETACH", "PRAGMA", "RELEASE", "ROLLBACK", "SAVEPOINT",
};

bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares whole words, so `begin_date` passes while `Begin` is refused. Quotes get no special
// treatment: a literal 'commit' counts as the word too, whereas text passed in `values` is not
// scanned.
bool has_control_word(std::string_view text) {
  std::string word;
  auto check = [&] {
    const bool hit = std::find(kControlWords.begin(), kControlWords.end(), word) != kControlWords.end();
    word.clear();
    return hit;
  };
  for (char c : text) {
    if (is_word_char(c)) {
      word += ascii_upper(c);
    } else if (!word.empty() && check()) {
      return true;
    }
  }
  // A word that ends the text has no separator after it to trigger the check in the loop.
  return !word.empty() && check();
}

// The size limit applies to the bytes as sent, before trimming.
Status<> validate_statement(const AtomicStatement& st) {
  if (st.sql.empty() || st.sql.size() > kMaxStatementBytes || st.values.size() > kMaxStatementValues)
    return fail(std::string(kStatementBoundsText));
  std::string_view text = trim_white_space(st.sql);
  // Trimming comes first so that a semicolon followed by white space is still last. Just one is
  // dropped: `DELETE FROM t; ` passes, but `DELETE FROM t;;` keeps a semicolon and is refused
  // below.
  if (text.ends_with(';')) text.remove_suffix(1);
  if (text.find(';') != std::string_view::npos || text.find("--") != std::string_view::npos ||
      text.find("/*") != std::string_view::npos)
    return fail(std::string(kOneStatementText));
  if (has_control_word(text)) return fail(std::string(kTransactionControlText));
  return ok_status();
}

Result<std::uint64_t> read_u64(const Json& v) {
  // Tested first because is_number_integer is also true for unsigned numbers. A parsed 3 returns
  // here, -1 falls to the next line, and 3.0 is refused as floating point.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return fail("invalid value: integer `" + v.dump() + "`, expected u64");
  if (v.is_number_float()) return fail("invalid type: floating point `" + v.dump() + "`, expected u64");
  return fail("invalid type: " + std::string(v.type_name()) + ", expected u64");
}

}  // namespace

Status<> validate_grant_statements(const std::vector<AtomicStatement>& statements) {
  if (statements.empty() || statements.size() > kMaxBatchStatements) return fail(std::string(kBatchSizeText));
  for (const auto& st : statements)
    if (auto checked = validate_statement(st); !checked) return checked;
  return ok_status();
}

Result<AtomicStatement> read_atomic_statement(const Json& element) {
  Json source = element;
  if (element.is_array()) {
    if (element.size() < 2 || element.size() > 3)
      return fail("invalid length " + std::to_string(element.size()) + ", expected a statement of 2 or 3 fields");
    // The two-field form `[sql, values]` is padded with null, giving the optional third field a
    // place.
    if (source.size() == 2) source.push_back(nullptr);
  }
  auto record = normalize_record(source, {{"sql", true}, {"values", true}, {"expectedChanges", false}},
                                 UnknownKeys::Refuse);
  if (!record) return fail(record.error());
  AtomicStatement st;
  auto sql = read_text((*record)["sql"]);
  if (!sql) return fail("field `sql`: " + sql.error());
  st.sql = std::move(sql).value();
  const Json& values = (*record)["values"];
  if (!values.is_array())
    return fail("field `values`: invalid type: " + std::string(values.type_name()) + ", expected a list");
  // Elements stay as JSON here; check_bindable refuses nested lists and objects when the batch
  // runs.
  st.values.assign(values.begin(), values.end());
  // Without this field run_batch skips the count comparison. An explicit 0 is compared, so a
  // statement that changes a row then fails the batch.
  if (record->contains("expectedChanges")) {
    auto expected = read_u64((*record)["expectedChanges"]);
    if (!expected) return fail("field `expectedChanges`: " + expected.error());
    st.expected_changes = *expected;
  }
  return st;
}

Result<std::vector<AtomicStatement>> read_atomic_statements(const Json& list) {
  if (!list.is_array()) return fail("invalid type: " + std::string(list.type_name()) + ", expected a list");
  std::vector<AtomicStatement> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto st = read_atomic_statement(list[i]);
    // Positions count from zero, so a bad second element answers `statement 1: ...`, and nothing
    // read before it is returned.
    if (!st) return fail("statement " + std::to_string(i) + ": " + st.error());
    out.push_back(std::move(st).value());
  }
  return out;
}

}  // namespace station::store
