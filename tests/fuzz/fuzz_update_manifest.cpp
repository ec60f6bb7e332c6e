// A release origin's manifest, and the versions and dates inside it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/updater/release_check.hpp"
#include "core/updater/semver.hpp"
#include "fuzz_check.hpp"

using namespace station::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_manifest(text, "2.1.0");
  (void)parse_rfc3339(text);
  // The first line against the rest, as two versions.
  const auto cut = text.find('\n');
  const auto a = parse_semver(text.substr(0, cut));
  const auto b = parse_semver(cut == std::string_view::npos ? std::string_view("2.1.0") : text.substr(cut + 1));
  if (a && b) {
    const int ab = compare_precedence(*a, *b), ba = compare_precedence(*b, *a);
    FUZZ_CHECK((ab < 0 && ba > 0) || (ab > 0 && ba < 0) || (ab == 0 && ba == 0));
    FUZZ_CHECK(compare_precedence(*a, *a) == 0);
  }
  return 0;
}
