// The update package's zip reader: any archive, any claimed sizes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/updater/zip_reader.hpp"
#include "fuzz_check.hpp"

using namespace station::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> archive(data, size);
  auto entries = list_zip_entries(archive);
  if (!entries) return 0;
  // The limit is 1 MiB (1 << 20 = 1048576 bytes). An entry may be refused, but one that is read
  // must be exactly as long as its entry states.
  constexpr std::uint64_t kLimit = 1 << 20;
  for (const auto& e : *entries) {
    auto bytes = read_zip_entry(archive, e, kLimit);
    if (bytes) FUZZ_CHECK(bytes->size() == e.size && bytes->size() <= kLimit);
  }
  return 0;
}
