// The JSON reader and the argument reader over any bytes a page may send.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/commands/arg_reader.hpp"
#include "core/store/grant_transaction.hpp"
#include "fuzz_check.hpp"

using namespace station;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json_checked(text);
  if (!parsed) {
    FUZZ_CHECK(is_valid_utf8(parsed.error()));
    return 0;
  }
  FUZZ_CHECK(parsed->duplicate_keys.size() <= 1);
  if (parsed->duplicate_keys.empty()) {
    // What was read writes back and reads again as the same value.
    const std::string dumped = parsed->value.dump();
    auto again = parse_json_checked(dumped);
    FUZZ_CHECK(again && again->value == parsed->value);
  }
  ArgReader r("fuzz", *parsed);
  (void)r.text("name");
  (void)r.boolean("awake");
  (void)r.channel("progress");
  (void)read_arg<std::vector<store::AtomicStatement>>(r, "statements", store::read_atomic_statements);
  if (r.failed()) FUZZ_CHECK(r.error().value.is_string());
  return 0;
}
