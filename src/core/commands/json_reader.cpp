/*
 * Parses JSON text while watching for repeated keys, and offers the readers that turn parsed
 * values into checked types. `parse_json_checked` scans the text first, then parses it with a
 * callback that keeps a stack of open containers, so a repeated key can be named by its JSON
 * pointer. The record and number readers work on the finished values and answer a reason in words
 * when one does not fit.
 */
#include "core/commands/json_reader.hpp"

#include <limits>
#include <set>

#include "core/common/utf8.hpp"

namespace station {
namespace {

// One open object or array on the path from the root to the place being parsed. `index` is the
// element being read and `next` the number the following one gets.
struct Frame {
  bool object = false;
  std::set<std::string> keys;
  std::string key;     // current member name (objects)
  std::size_t index = 0;  // current element (arrays)
  std::size_t next = 0;
};

// Escapes a key so that a slash inside it cannot pass for a separator: `a/b~` becomes `a~1b~0`.
std::string escape_pointer_token(const std::string& token) {
  std::string out;
  for (char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Joins the current key or index of the outermost `depth` frames. For a second `b` in
// `{"a":[{"b":1},{"b":1,"b":2}]}` the two outer frames give `/a/1`, and the caller appends `/b`.
std::string pointer_of(const std::vector<Frame>& frames, std::size_t depth) {
  std::string p;
  for (std::size_t i = 0; i < depth; ++i) {
    const Frame& f = frames[i];
    p += '/';
    p += f.object ? escape_pointer_token(f.key) : std::to_string(f.index);
  }
  return p;
}

// Numbers the value about to start when its parent is an array. It must run before the value's own
// frame is pushed, or the count would land on the child.
void enter_element(std::vector<Frame>& frames) {
  if (!frames.empty() && !frames.back().object) frames.back().index = frames.back().next++;
}

// Thrown inside the parser's callback to end the parse at a repeated key.
struct StopAtDuplicate {};

// Checks what the parser does not: the nesting depth (its own parse keeps a
// frame per level and a deep value is freed recursively) and NUL bytes (the
// parser takes one for the end of the text and would accept what follows).
Status<> prescan(std::string_view text) {
  std::size_t depth = 0, line = 1, column = 0;
  bool in_string = false, escaped = false;
  auto at = [&] { return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": "; };
  for (char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (c == '\0') return fail(at() + "unexpected NUL byte");
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string. Brackets inside strings never reach the depth count.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // A depth equal to the limit is still accepted; the next opening bracket is refused.
      if (++depth > kMaxJsonDepth)
        return fail(at() + "arrays and objects nest deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return ok_status();
}

// Matches whole path segments: `/a/b/0` is under `/a/b`, but `/a/bc` is not. An empty pointer
// stands for the root and covers every pointer.
bool is_under(const std::string& candidate, const std::string& pointer) {
  if (candidate.compare(0, pointer.size(), pointer) != 0) return false;
  return candidate.size() == pointer.size() || candidate[pointer.size()] == '/';
}

}  // namespace

// Succeeds even when a key is repeated: the value is then null and `duplicate_keys` holds the
// pointer of that repetition. Callers must look at `duplicate_keys` before trusting the value, as
// `ArgReader::raw` does.
Result<ParsedJson> parse_json_checked(std::string_view text) {
  // The parser would skip a leading UTF-8 byte order mark without a word;
  // it is not white space, so a text that starts with one is not JSON.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail(std::string("parse error at line 1, column 1: unexpected byte order mark; expected a JSON value"));
  if (auto scanned = prescan(text); !scanned) return fail(scanned.error());
  ParsedJson out;
  std::vector<Frame> frames;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        enter_element(frames);
        frames.emplace_back().object = true;
        break;
      case Json::parse_event_t::array_start:
        enter_element(frames);
        frames.emplace_back();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case Json::parse_event_t::key: {
        Frame& top = frames.back();
        std::string key = parsed.get<std::string>();
        if (!top.keys.insert(key).second) {
          // The innermost frame is left out because its `key` still names the member before this
          // one.
          out.duplicate_keys.push_back(pointer_of(frames, frames.size() - 1) + "/" +
                                       escape_pointer_token(key));
          throw StopAtDuplicate{};
        }
        top.key = std::move(key);
        break;
      }
      case Json::parse_event_t::value:
        enter_element(frames);
        break;
    }
    // Returning true keeps the value in the result; false would make the parser discard it.
    return true;
  };
  try {
    out.value = Json::parse(text.begin(), text.end(), callback);
  } catch (const StopAtDuplicate&) {
    out.value = nullptr;
  } catch (const Json::exception& e) {
    return fail(valid_utf8(e.what()));
  } catch (const std::exception& e) {  // out of memory
    return fail(valid_utf8(e.what()));
  }
  return out;
}

// Undoes the escaping for the first segment only: `/a~1b/0` gives `a/b`. The cut at the next slash
// comes before unescaping, so a slash within the key survives.
std::string top_level_key(const std::string& pointer) {
  std::string_view token(pointer);
  if (token.starts_with('/')) token.remove_prefix(1);
  token = token.substr(0, token.find('/'));
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size()) {
      out += token[i + 1] == '1' ? '/' : '~';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

bool has_duplicate_under(const ParsedJson& parsed, const std::string& pointer) {
  return !first_duplicate_under(parsed, pointer).empty();
}

// An empty text means no repetition, since each recorded pointer starts with a slash.
std::string first_duplicate_under(const ParsedJson& parsed, const std::string& pointer) {
  for (const auto& d : parsed.duplicate_keys)
    if (is_under(d, pointer)) return d;
  return {};
}

// Brings both accepted forms of a record to one object keyed by field name. An array is matched by
// position and must have one entry per field, so with a required `a` and an optional `b`, `[1,
// null]` becomes `{"a":1}`.
Result<Json> normalize_record(const Json& value, std::initializer_list<FieldSpec> fields,
                              UnknownKeys unknown) {
  if (value.is_array()) {
    if (value.size() != fields.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected a record of " +
                  std::to_string(fields.size()) + " fields");
    }
    Json obj = Json::object();
    std::size_t i = 0;
    for (const auto& f : fields) {
      const Json& v = value[i++];
      // A null optional field is left out, so later readers see it as absent. A null required
      // field is kept for its own decoder to judge.
      if (v.is_null() && !f.required) continue;
      obj[std::string(f.name)] = v;
    }
    return obj;
  }
  if (!value.is_object()) return fail("invalid type: " + std::string(value.type_name()) + ", expected a record");
  Json obj = Json::object();
  for (const auto& f : fields) {
    auto it = value.find(std::string(f.name));
    if (it == value.end() || (it->is_null() && !f.required)) {
      if (f.required) return fail("missing field `" + std::string(f.name) + "`");
      continue;
    }
    obj[std::string(f.name)] = *it;
  }
  // Without this mode unknown members are silently left behind, as only listed fields were copied.
  if (unknown == UnknownKeys::Refuse) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool known = false;
      for (const auto& f : fields) known = known || it.key() == f.name;
      if (!known) return fail("unknown field `" + it.key() + "`");
    }
  }
  return obj;
}

Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return fail("invalid type: " + std::string(v.type_name()) + ", expected a string");
  return v.get<std::string>();
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return fail("invalid type: " + std::string(v.type_name()) + ", expected a boolean");
  return v.get<bool>();
}

namespace {
template <class T>
Result<T> read_unsigned(const Json& v, const char* what) {
  // The unsigned test comes first, so the signed read only sees values that fit in 64 signed bits.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto n = v.get<std::uint64_t>();
    // For `u16`, 65535 passes and 70000 is refused rather than cut down to 4464.
    if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + what);
  }
  if (v.is_number_integer()) return fail("invalid value: integer `" + v.dump() + "`, expected " + what);
  return fail("invalid type: " + std::string(v.is_number_float() ? "floating point `" + v.dump() + "`" : v.type_name()) +
              ", expected " + what);
}
}  // namespace

Result<std::uint32_t> read_u32(const Json& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Result<std::uint16_t> read_u16(const Json& v) { return read_unsigned<std::uint16_t>(v, "u16"); }

Result<std::int64_t> read_i64(const Json& v) {
  // The library counts unsigned numbers as integers too, so they are excluded here and checked
  // against the signed limit below; 9223372036854775808 is refused instead of turning negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(n);
    return fail("invalid value: integer `" + std::to_string(n) + "`, expected i64");
  }
  return fail("invalid type: " + std::string(v.type_name()) + ", expected i64");
}

}  // namespace station
