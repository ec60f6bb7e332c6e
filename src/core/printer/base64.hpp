#pragma once
// Strict standard base64 for print payloads: the alphabet A-Z a-z 0-9 + /,
// "=" padding to a multiple of four, no whitespace, and no set bits left
// over in the last symbol. Anything looser could turn a damaged payload into
// a different printer program without a word.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"

namespace station {

// The bytes, or a text naming the bad symbol and its offset, the bad length
// or the bad padding.
Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

}  // namespace station
