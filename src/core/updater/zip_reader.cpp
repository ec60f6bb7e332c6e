/*
 * Extracts single files from a zip archive held in memory, in two steps. list_zip_entries finds
 * the end record, then walks the central directory it points to. read_zip_entry takes one of those
 * entries, finds its data through the local header, unpacks it and checks size and checksum.
 * Entries hold offsets, not data, so both calls need the same archive bytes. A failed check
 * returns an error and no partial content.
 */
#include "core/updater/zip_reader.hpp"

#include <zlib.h>

#include <cstring>

namespace station::updater {
namespace {

constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kDirectoryEntry = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;

std::uint16_t u16(std::span<const unsigned char> b, std::size_t at) {
  // Low byte first: the bytes 50 4b read as 0x4b50. Neither reader checks bounds, so callers must
  // do that before.
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const unsigned char> b, std::size_t at) {
  // Widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit a signed
  // int.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

Result<std::vector<ZipEntry>> list_zip_entries(std::span<const unsigned char> b) {
  // 22 bytes is the end record without its comment; the check also keeps the subtractions below
  // from wrapping.
  if (b.size() < 22) return fail("not a zip archive");
  // The end record sits at the end, after a comment of at most 65535 bytes.
  std::size_t eocd = std::string::npos;
  // For an archive of 100000 bytes the search goes no lower than 34443.
  const std::size_t lowest = b.size() > 22 + 65535 ? b.size() - 22 - 65535 : 0;
  // The decrement happens in the condition, so the first position tried is size - 22 and the loop
  // also ends properly when `lowest` is 0. Searching backwards picks the last signature.
  for (std::size_t i = b.size() - 22 + 1; i-- > lowest;) {
    if (u32(b, i) == kEndOfDirectory) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return fail("the zip archive has no central directory");
  if (u16(b, eocd + 4) != 0 || u16(b, eocd + 6) != 0) return fail("split zip archives are not supported");
  const std::uint16_t count = u16(b, eocd + 10);
  const std::uint32_t dir_size = u32(b, eocd + 12);
  const std::uint32_t dir_offset = u32(b, eocd + 16);
  if (count == 0xffff || dir_offset == 0xffffffffu) return fail("zip64 archives are not supported");
  // Added in 64 bits: 0xfffffff0 + 0x20 would wrap to 0x10 in 32 bits and pass.
  if (static_cast<std::uint64_t>(dir_offset) + dir_size > eocd) return fail("the zip directory is out of bounds");

  std::vector<ZipEntry> entries;
  std::size_t at = dir_offset;
  for (std::uint16_t i = 0; i < count; ++i) {
    // The fixed part of an entry is 46 bytes, and the bound is tested before the signature is
    // read.
    if (at + 46 > eocd || u32(b, at) != kDirectoryEntry) return fail("a zip directory entry is malformed");
    ZipEntry e;
    e.flags = u16(b, at + 8);
    e.method = u16(b, at + 10);
    e.crc32 = u32(b, at + 16);
    e.compressed_size = u32(b, at + 20);
    e.size = u32(b, at + 24);
    const std::uint16_t name_len = u16(b, at + 28), extra_len = u16(b, at + 30), comment_len = u16(b, at + 32);
    e.local_header_offset = u32(b, at + 42);
    if (at + 46 + name_len + extra_len + comment_len > eocd) return fail("a zip directory entry is out of bounds");
    e.name.assign(reinterpret_cast<const char*>(b.data() + at + 46), name_len);
    entries.push_back(std::move(e));
    // Name, extra field and comment follow the fixed part: a 9-byte name alone moves on by 55.
    at += 46 + name_len + extra_len + comment_len;
  }
  return entries;
}

Result<std::vector<unsigned char>> read_zip_entry(std::span<const unsigned char> b, const ZipEntry& e,
                                                  std::uint64_t limit) {
  if (e.flags & 0x1) return fail("encrypted zip entries are not supported");
  if (e.size > limit) return fail("a zip entry is larger than an update package may be");
  if (e.compressed_size == 0xffffffffu || e.size == 0xffffffffu) return fail("zip64 entries are not supported");
  const std::size_t at = e.local_header_offset;
  if (at + 30 > b.size() || u32(b, at) != kLocalHeader) return fail("a zip entry header is malformed");
  // The lengths are read again from the local header because its extra field may differ from the
  // directory's. With offset 0, a 9-byte name and 28 extra bytes, the data starts at 67.
  const std::size_t data = at + 30 + u16(b, at + 26) + u16(b, at + 28);
  if (data + e.compressed_size > b.size()) return fail("a zip entry is out of bounds");
  std::span<const unsigned char> packed = b.subspan(data, e.compressed_size);

  std::vector<unsigned char> out;
  if (e.method == 0) {
    if (e.compressed_size != e.size) return fail("a stored zip entry has inconsistent sizes");
    out.assign(packed.begin(), packed.end());
  } else if (e.method == 8) {
    z_stream z{};
    // Negative window bits select raw deflate data, which is how zip stores it, without a zlib
    // header.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("cannot start decompression");
    z.next_in = const_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    unsigned char piece[65536];
    int rc = Z_OK;
    bool too_long = false;
    while (rc == Z_OK) {
      z.next_out = piece;
      z.avail_out = sizeof piece;
      rc = inflate(&z, Z_NO_FLUSH);
      const std::size_t got = sizeof piece - z.avail_out;
      // More than the entry claims is as wrong as less; neither is kept.
      if (out.size() + got > e.size) {
        too_long = true;
        break;
      }
      // `out` cannot grow past `e.size`, which was held to `limit` above.
      out.insert(out.end(), piece, piece + got);
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // the data ends before the stream does
    }
    // The right number of bytes is not enough: the stream must also have reached its own end
    // marker.
    const bool complete = !too_long && rc == Z_STREAM_END && out.size() == e.size;
    // Comes before the return below so that the decompressor's memory is freed on failure too.
    inflateEnd(&z);
    if (!complete) return fail("a zip entry does not decompress to its recorded size");
  } else {
    return fail("unsupported zip compression method " + std::to_string(e.method));
  }
  // Computed over the unpacked bytes, for stored and deflated entries alike; an empty entry must
  // have recorded 0.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), out.data(), static_cast<uInt>(out.size()));
  if (crc != e.crc32) return fail("a zip entry fails its checksum");
  return out;
}

}  // namespace station::updater
