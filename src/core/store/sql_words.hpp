#pragma once
// The ASCII case folding that SQL keywords and names are compared in.
#include <string>
#include <string_view>

namespace station::store {

inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace station::store
