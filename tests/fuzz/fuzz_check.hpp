#pragma once
// What every fuzz target checks besides the sanitizers: a property that
// must hold stops the run with the input that broke it.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/common/utf8.hpp"

#define FUZZ_CHECK(cond)                                                             \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

// A text that reaches the page must be UTF-8 already.
inline bool is_valid_utf8(std::string_view text) { return station::valid_utf8(text) == text; }
