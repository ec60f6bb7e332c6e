// Minisign verification over damaged messages, signatures and keys. The
// input is the message, the signature file and the public key file,
// separated by NUL bytes; a missing part is empty.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/updater/minisign.hpp"
#include "fuzz_check.hpp"

using namespace station::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (auto& part : parts) {
    const auto cut = rest.find('\0');
    part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  const std::span<const unsigned char> message(reinterpret_cast<const unsigned char*>(parts[0].data()), parts[0].size());
  auto files = verify_minisign_files(message, parts[1], parts[2]);
  if (!files) FUZZ_CHECK(is_valid_utf8(files.error()));
  (void)verify_minisign(message, parts[1], parts[2]);
  return 0;
}
