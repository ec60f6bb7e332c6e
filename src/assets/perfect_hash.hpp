#pragma once
// A static perfect hash for the asset paths: a seed for which every key lands
// in its own slot, so a lookup takes one probe and no allocation.
#include <cstdint>
#include <string_view>
#include <vector>

namespace station::assets {

inline std::uint64_t seeded_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 1469598103934665603ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return h;
}

struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<std::int32_t> slots;  // entry index or -1
};

inline PerfectHash build_perfect_hash(const std::vector<std::string_view>& keys) {
  std::size_t size = 1;
  while (size < keys.size() * 2) size <<= 1;
  for (;; size <<= 1) {
    for (std::uint64_t seed = 1; seed < 100000; ++seed) {
      PerfectHash p{seed, std::vector<std::int32_t>(size, -1)};
      bool clash = false;
      for (std::size_t i = 0; i < keys.size() && !clash; ++i) {
        auto& slot = p.slots[seeded_hash(seed, keys[i]) & (size - 1)];
        clash = slot != -1;
        slot = static_cast<std::int32_t>(i);
      }
      if (!clash) return p;
    }
  }
}

}  // namespace station::assets
