// Build-time packer: turns the built interface folder into the asset table
// compiled into the program. Writes three files into the output folder:
//   assets.bin        every file's brotli stream, one after another
//   assets_blob.S     includes assets.bin as read-only data
//   asset_table.cpp   the entries, script hashes and a perfect-hash index
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "assets/perfect_hash.hpp"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::string bytes;
  std::string packed;
  std::size_t offset = 0;
};

// A file that cannot be read must stop the build, not pack as empty.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  if (in) ss << in.rdbuf();
  if (!in || in.bad()) {
    std::cerr << "packer: cannot read " << p << "\n";
    std::exit(1);
  }
  return ss.str();
}

void check_written(std::ofstream& out, const fs::path& p) {
  out.close();
  if (!out) {
    std::cerr << "packer: cannot write " << p << "\n";
    std::exit(1);
  }
}

std::string compress(const std::string& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    std::cerr << "packer: brotli failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

bool is_script(const std::string& key) {
  return key.size() > 3 && (key.ends_with(".js") || key.ends_with(".mjs"));
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

// Inline scripts of a page: <script> elements without a src attribute.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = html.find("<script", pos)) != std::string::npos) {
    std::size_t tag_end = html.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = html.substr(pos, tag_end - pos);
    std::size_t close = html.find("</script>", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos) out.push_back(script_hash(html.substr(tag_end + 1, close - tag_end - 1)));
    pos = close;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: station-asset-packer <interface-folder> <output-folder>\n";
    return 2;
  }
  if (sodium_init() < 0) return 1;
  const fs::path root = argv[1], out_dir = argv[2];
  if (!fs::is_directory(root)) {
    std::cerr << "packer: " << root << " is not a folder\n";
    return 1;
  }
  std::vector<File> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    File f;
    f.key = "/" + fs::relative(e.path(), root).generic_string();
    f.bytes = read_file(e.path());
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  fs::create_directories(out_dir);
  std::ofstream blob(out_dir / "assets.bin", std::ios::binary);
  std::size_t offset = 0;
  for (auto& f : files) {
    f.packed = compress(f.bytes);
    f.offset = offset;
    blob.write(f.packed.data(), static_cast<std::streamsize>(f.packed.size()));
    offset += f.packed.size();
  }
  check_written(blob, out_dir / "assets.bin");

  std::vector<std::string_view> keys;
  for (const auto& f : files) keys.push_back(f.key);
  station::assets::PerfectHash index = station::assets::build_perfect_hash(keys);

  std::ofstream s(out_dir / "assets_blob.S");
  s << "  .section .rodata\n  .balign 16\n  .global station_assets_blob\nstation_assets_blob:\n"
    << "  .incbin \"" << fs::absolute(out_dir / "assets.bin").string() << "\"\n"
    << "  .byte 0\n  .section .note.GNU-stack,\"\",@progbits\n";
  check_written(s, out_dir / "assets_blob.S");

  std::ofstream c(out_dir / "asset_table.cpp");
  c << "// Generated by the asset packer; do not edit.\n#include \"assets/generated_table.hpp\"\n\n"
    << "extern \"C\" const unsigned char station_assets_blob[];\n\n"
    << "namespace station::assets::generated {\n\n"
    << "const std::size_t kFileCount = " << files.size() << ";\n"
    << "const GeneratedEntry kFiles[] = {\n";
  for (const auto& f : files)
    c << "  {" << cpp_string(f.key) << ", " << f.offset << "u, " << f.packed.size() << "u, " << f.bytes.size()
      << "u},\n";
  if (files.empty()) c << "  {\"\", 0u, 0u, 0u},\n";
  c << "};\n\nconst unsigned char* blob() { return station_assets_blob; }\n\n"
    << "const std::uint64_t kSeed = " << index.seed << "u;\n"
    << "const std::size_t kSlotCount = " << index.slots.size() << ";\n"
    << "const std::int32_t kSlots[] = {";
  for (std::size_t i = 0; i < index.slots.size(); ++i) c << (i ? ", " : "") << index.slots[i];
  c << "};\n\nconst char* const kScriptHashes[] = {";
  std::size_t script_count = 0;
  for (const auto& f : files)
    if (is_script(f.key)) c << (script_count++ ? ", " : "") << cpp_string(script_hash(f.bytes));
  if (script_count == 0) c << "nullptr";
  c << "};\nconst std::size_t kScriptHashCount = " << script_count << ";\n\n"
    << "const GeneratedPageHash kPageHashes[] = {\n";
  std::size_t page_hash_count = 0;
  for (const auto& f : files) {
    if (!f.key.ends_with(".html")) continue;
    for (const auto& h : inline_script_hashes(f.bytes)) {
      c << "  {" << cpp_string(f.key) << ", " << cpp_string(h) << "},\n";
      ++page_hash_count;
    }
  }
  if (page_hash_count == 0) c << "  {\"\", \"\"},\n";
  c << "};\nconst std::size_t kPageHashCount = " << page_hash_count << ";\n\n}  // namespace station::assets::generated\n";
  check_written(c, out_dir / "asset_table.cpp");
  std::cout << "packed " << files.size() << " files into " << offset << " bytes\n";
  return 0;
}
