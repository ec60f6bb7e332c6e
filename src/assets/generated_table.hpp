/*
 * Declares the arrays the packed asset table is built from; kSlots indexes kFiles, whose offsets
 * point into blob().
 */
#pragma once
// The shape of the packer's output (see packer/packer.cpp).
#include <cstddef>
#include <cstdint>

namespace station::assets::generated {

struct GeneratedEntry {
  const char* path;
  std::size_t offset;
  std::size_t packed_size;
  std::size_t unpacked_size;
};

struct GeneratedPageHash {
  const char* page;
  const char* hash;
};

// Loop to the counts, not the array lengths: a list with nothing to hold is still written with one
// filler element.
extern const std::size_t kFileCount;
extern const GeneratedEntry kFiles[];
extern const std::uint64_t kSeed;
extern const std::size_t kSlotCount;
extern const std::int32_t kSlots[];
extern const char* const kScriptHashes[];
extern const std::size_t kScriptHashCount;
extern const GeneratedPageHash kPageHashes[];
extern const std::size_t kPageHashCount;
const unsigned char* blob();

}  // namespace station::assets::generated
