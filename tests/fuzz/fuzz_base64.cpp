// Strict base64 of print payloads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/printer/base64.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = station::decode_base64_strict(text);
  if (!bytes) {
    FUZZ_CHECK(is_valid_utf8(bytes.error()));
    return 0;
  }
  // Strict: only a length that is a multiple of four decodes, to exactly
  // three bytes per four symbols less the padding.
  FUZZ_CHECK(size % 4 == 0);
  FUZZ_CHECK(bytes->size() <= size / 4 * 3 && bytes->size() + 2 >= size / 4 * 3);
  return 0;
}
