// What a statement from the page may do on the station database: the
// authorizer that refuses attachments, temporary objects, the station's own
// savepoints and pragma settings, and the value-size limit it sets with it.
#include <algorithm>
#include <array>
#include <utility>

#include "core/store/sql_connection.hpp"
#include "core/store/sql_value.hpp"
#include "core/store/sql_words.hpp"

namespace station::store {

namespace {

// Pragmas that only report, also when given an argument (a table or index
// name, a row limit).
constexpr std::array<std::string_view, 16> kReadOnlyPragmas = {
    "collation_list", "compile_options", "database_list", "foreign_key_check", "foreign_key_list",
    "function_list",  "index_info",      "index_list",    "index_xinfo",       "integrity_check",
    "module_list",    "pragma_list",     "quick_check",   "table_info",        "table_list",
    "table_xinfo",
};

}  // namespace

void Connection::enforce_page_rules() {
  page_rules_ = true;
  sqlite3_set_authorizer(db_, &Connection::authorize, this);
  // SQLite makes each value of a row whole before the row can be counted
  // against the answer limit (a zeroblob of a gigabyte is a gigabyte), so
  // no single value may grow past this.
  sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, static_cast<int>(kValueLimit));
}

std::optional<std::string> Connection::take_refusal() { return std::exchange(refusal_, std::nullopt); }

StatementControl Connection::take_control() { return std::exchange(control_, StatementControl{}); }

int Connection::authorize(void* self_ptr, int action, const char* a, const char* b, const char* d, const char*) {
  auto* self = static_cast<Connection*>(self_ptr);
  if (self->own_statement_) return SQLITE_OK;
  auto refuse = [&](std::string why) {
    if (!self->refusal_) self->refusal_ = std::move(why);
    return SQLITE_DENY;
  };
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      // Another file would be written (or created) wherever the text says,
      // and the attachment would stay with the pooled connection.
      return refuse("ATTACH and DETACH are not allowed on the station database");
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
      // A temporary object belongs to the pooled connection, not to the
      // file: it would act on the later calls of whoever gets that
      // connection next, unseen by the others.
      return refuse(std::string(kTempObjectText));
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_INSERT:
      // The same objects named into the temporary schema ("temp.name"). A
      // trigger so named on a table of the file is announced as one of the
      // file; only its row in the temporary schema's table tells.
      if (d && lower_ascii(d) == "temp") return refuse(std::string(kTempObjectText));
      return SQLITE_OK;
    case SQLITE_SAVEPOINT: {
      const std::string op = a ? a : "", name = lower_ascii(b ? b : "");
      // Releasing the call's own savepoint would commit half a text.
      if (name == "station_call" || name == "station_text")
        return refuse("the savepoint name " + name + " is the station's own");
      self->control_ = {op == "BEGIN" ? Control::Savepoint : op == "RELEASE" ? Control::Release : Control::RollbackTo,
                        name};
      return SQLITE_OK;
    }
    case SQLITE_TRANSACTION: {
      const std::string op = a ? a : "";
      self->control_.kind = op == "BEGIN" ? Control::Begin : op == "COMMIT" ? Control::Commit : Control::Rollback;
      return SQLITE_OK;
    }
    case SQLITE_PRAGMA: {
      const std::string name = lower_ascii(a ? a : "");
      const bool reads_only = std::find(kReadOnlyPragmas.begin(), kReadOnlyPragmas.end(), name) != kReadOnlyPragmas.end();
      // A setting changed here would stay with the pooled connection and
      // surprise its next caller; defer_foreign_keys is the exception, as
      // SQLite turns it off again when the call's transaction ends.
      if (b && !reads_only && name != "defer_foreign_keys") return refuse("PRAGMA " + valid_utf8(name) + " can only be read here");
      return SQLITE_OK;
    }
    default:
      return SQLITE_OK;
  }
}

bool is_vacuum_into(std::string_view sql) {
  std::size_t i = 0;
  bool first = true;
  auto is_word = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const auto eol = sql.find('\n', i);
      i = eol == std::string_view::npos ? sql.size() : eol + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const auto close = sql.find("*/", i + 2);
      i = close == std::string_view::npos ? sql.size() : close + 2;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      if (first) return false;
      const char close = c == '[' ? ']' : c;
      const auto end = sql.find(close, i + 1);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (is_word(c)) {
      std::size_t end = i;
      while (end < sql.size() && is_word(sql[end])) ++end;
      const std::string word = lower_ascii(sql.substr(i, end - i));
      if (first && word != "vacuum") return false;
      if (!first && word == "into") return true;
      first = false;
      i = end;
    } else {
      if (first) return false;
      ++i;
    }
  }
  return false;
}

}  // namespace station::store
