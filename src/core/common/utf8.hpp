#pragma once
// Texts that leave the program for the page must be UTF-8: bytes that come
// from files, paths, command names or a parser's error quoting half a
// character are replaced, never passed on or thrown over.
#include <string>
#include <string_view>

namespace station {

// `text` with every byte that is not part of a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points past U+10FFFF included)
// replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace station
