#pragma once
// Just enough of the zip format to take one file out of an update package:
// the central directory in archive order, stored and deflated entries, CRC
// checked. Encrypted, split and zip64 archives are refused.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace station::updater {

struct ZipEntry {
  std::string name;  // the path as stored in the archive
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t size = 0;
  std::uint32_t local_header_offset = 0;
  bool is_directory() const { return !name.empty() && name.back() == '/'; }
};

Result<std::vector<ZipEntry>> list_zip_entries(std::span<const unsigned char> archive);
// The entry's bytes, at most `limit` of them (the package limit: an entry
// may claim any size, and one larger than the limit is refused before
// anything is inflated). Deflated data is inflated in pieces, so memory
// grows with what really comes out, never with what the archive claims.
Result<std::vector<unsigned char>> read_zip_entry(std::span<const unsigned char> archive, const ZipEntry& entry,
                                                  std::uint64_t limit);

}  // namespace station::updater
