// The program's own asset table over the packer's generated arrays.
#include <mutex>

#include "assets/asset_table.hpp"
#include "assets/generated_table.hpp"
#include "assets/perfect_hash.hpp"

namespace station::assets {
namespace {

namespace gen = generated;

// Entries point into blob(), so no packed byte is copied. Both vectors are filled in the
// constructor and then left alone, which keeps the pointers from find() valid as long as the table
// lives.
class GeneratedTable final : public AssetTable {
 public:
  GeneratedTable() {
    entries_.reserve(gen::kFileCount);
    for (std::size_t i = 0; i < gen::kFileCount; ++i) {
      const auto& f = gen::kFiles[i];
      entries_.push_back(PackedEntry{f.path, {gen::blob() + f.offset, f.packed_size}, f.unpacked_size});
    }
    for (std::size_t i = 0; i < gen::kScriptHashCount; ++i) scripts_.emplace_back(gen::kScriptHashes[i]);
  }

  const PackedEntry* find(std::string_view path) const override {
    if (gen::kSlotCount == 0) return nullptr;
    // The slot count is a power of two, so the mask acts as a modulo: 3 files get at least 8
    // slots, and with 8 a hash of 29 masked with 7 gives slot 5.
    std::int32_t i = gen::kSlots[seeded_hash(gen::kSeed, path) & (gen::kSlotCount - 1)];
    // An unknown path also lands in some slot, so the stored path must be compared; -1 marks an
    // empty slot.
    if (i < 0 || entries_[static_cast<std::size_t>(i)].path != path) return nullptr;
    return &entries_[static_cast<std::size_t>(i)];
  }

  const std::vector<std::string>& script_hashes() const override { return scripts_; }

  std::vector<std::string> page_hashes(std::string_view page) const override {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < gen::kPageHashCount; ++i)
      if (page == gen::kPageHashes[i].page) out.emplace_back(gen::kPageHashes[i].hash);
    return out;
  }

  std::vector<std::string_view> paths() const override {
    std::vector<std::string_view> out;
    for (const auto& e : entries_) out.push_back(e.path);
    return out;
  }

 private:
  std::vector<PackedEntry> entries_;
  std::vector<std::string> scripts_;
};

}  // namespace

// Built on the first call, which C++ makes thread-safe.
const AssetTable& packed_assets() {
  static const GeneratedTable table;
  return table;
}

}  // namespace station::assets
