#pragma once
// The packed interface: every file of the built interface, each compressed
// as one brotli stream, compiled into the executable. Nothing is unpacked at
// start-up; a file is decompressed only when the browser view asks for it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"

namespace station::assets {

struct PackedEntry {
  std::string_view path;  // below the interface folder, with a leading "/"
  std::span<const std::uint8_t> packed;
  std::size_t unpacked_size = 0;
};

class AssetTable {
 public:
  virtual ~AssetTable() = default;
  // Exact, case-sensitive lookup of a path with its leading "/".
  virtual const PackedEntry* find(std::string_view path) const = 0;
  // One "'sha256-…'" source expression per script, in path order.
  virtual const std::vector<std::string>& script_hashes() const = 0;
  // Source expressions of a page's inline scripts (none for our page).
  virtual std::vector<std::string> page_hashes(std::string_view page) const = 0;
  virtual std::vector<std::string_view> paths() const = 0;
};

// The table compiled into this program.
const AssetTable& packed_assets();

Result<std::string> unpack(const PackedEntry& entry);

struct ServedAsset {
  std::string path;          // the table key that answered
  std::string body;          // unpacked bytes
  std::string content_type;  // from the extension
  std::string csp;           // set for HTML pages only
};

// Answers a request path: the path itself, else the path + "/index.html",
// else the page "/index.html". Pages carry the policy with the script sources
// added. Fails only when the table has no page at all or a file is damaged.
Result<ServedAsset> serve(const AssetTable& table, std::string_view request_path, std::string_view policy);

// The policy sent with a page: `policy` with a script-src of 'self' and the
// script and page hashes.
std::string page_policy(const AssetTable& table, std::string_view page, std::string_view policy);

std::string content_type_for(std::string_view path);

}  // namespace station::assets
