#pragma once
// Helpers shared by the asset tests: reading a folder as the packer sees it,
// and the content-security hash of a script.
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace station::assets::testing {

inline std::map<std::string, std::string> read_folder(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    out["/" + std::filesystem::relative(e.path(), root).generic_string()] = ss.str();
  }
  return out;
}

inline std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// The script-src directive of a policy, without its name.
inline std::string script_sources(const std::string& policy) {
  auto at = policy.find("script-src ");
  if (at == std::string::npos) return {};
  auto end = policy.find(';', at);
  return policy.substr(at + 11, end == std::string::npos ? std::string::npos : end - at - 11);
}

}  // namespace station::assets::testing
