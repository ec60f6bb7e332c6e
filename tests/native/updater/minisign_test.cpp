// Signatures made by the minisign tool itself, in both of its forms.
#include <gtest/gtest.h>
#include <sodium.h>

#include "core/updater/minisign.hpp"
#include "fixture.hpp"

using namespace updater_test;
using station::updater::verify_minisign;

namespace {

// Borrows the string's memory, so the string has to outlive the span.
std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Decodes, edits and re-encodes a base64 signature file.
std::string edit_signature(const std::string& sig_b64, const std::function<void(std::string&)>& edit) {
  // The encoded text is longer than what it decodes to, so its size is enough for the buffer; the
  // decoder then reports the real length.
  std::string raw(sig_b64.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), sig_b64.data(), sig_b64.size(), nullptr,
                    &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  raw.resize(len);
  edit(raw);
  return base64(raw);
}

// The members are initialised in the order they are declared, and both key and file use dir.path,
// so dir has to stay first.
class MinisignTest : public ::testing::Test {
 protected:
  TempDir dir;
  SigningKey key = make_signing_key(dir.path, "release");
  // The explicit length of 26 takes in the literal's closing zero byte. The package thus contains
  // a zero near its start, and code that treated it as a C string would stop there.
  std::string package = std::string("PK\x03\x04 update package body ", 26) + std::string(5000, 'z');
  fs::path file = dir.path / "package.zip";
  // sign_file works on the file and the verifier on the string, so both must hold the same bytes
  // before a test starts.
  void SetUp() override { write_file(file, package); }
};

}  // namespace

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignaturesOfTheTool) {
  for (bool legacy : {false, true}) {
    const std::string sig = sign_file(key, file, legacy);
    auto ok = verify_minisign(bytes_of(package), sig, key.pubkey_b64);
    EXPECT_TRUE(ok.ok()) << (legacy ? "legacy: " : "prehashed: ") << (ok ? "" : ok.error());
  }
}

TEST_F(MinisignTest, RefusesAlteredPackagesCommentsKeysAndEncodings) {
  const std::string sig = sign_file(key, file);
  const std::string legacy_sig = sign_file(key, file, true);
  SigningKey other = make_signing_key(dir.path, "other");
  const std::string other_sig = sign_file(other, file);

  std::string flipped = package;
  flipped[100] ^= 0x01;

  struct Case {
    const char* what;
    std::string message, signature, pubkey;
  };
  // Each row spoils one element and leaves the others valid, so an acceptance points to the check
  // that is missing. The edited comment keeps its length of 12 characters, which leaves the
  // signature over it as the thing that fails.
  const std::vector<Case> cases = {
      {"a flipped package byte", flipped, sig, key.pubkey_b64},
      {"a flipped package byte, legacy form", flipped, legacy_sig, key.pubkey_b64},
      {"an edited trusted comment", package,
       edit_signature(sig, [](std::string& s) { s.replace(s.find("file:package"), 12, "file:pockage"); }),
       key.pubkey_b64},
      {"a signature by another key", package, other_sig, key.pubkey_b64},
      {"another key's id with this key's signature", package,
       edit_signature(sig,
                      [&](std::string& s) {
                        // Put the other key's id into the signature line.
                        auto nl = s.find('\n');
                        // The signature is on the second line of the file, between the first and
                        // the second newline; the first line is an untrusted comment.
                        std::string line = s.substr(nl + 1, s.find('\n', nl + 1) - nl - 1);
                        std::string raw(line.size(), '\0');
                        std::size_t len = 0;
                        sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), line.data(),
                                          line.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
                        raw.resize(len);
                        // Bytes 0 and 1 name the algorithm and the key id follows. The change
                        // makes the id differ from the one in the public key while the signature
                        // bytes stay correct, so the id itself must be compared.
                        raw[2] ^= 0x55;  // first key-id byte
                        // One changed byte gives a line of the same length, so the comment lines
                        // around it keep their places.
                        s.replace(nl + 1, line.size(), base64(raw));
                      }),
       key.pubkey_b64},
      {"a signature that is not base64", package, "%%%", key.pubkey_b64},
      {"a key that is not base64", package, sig, "%%%"},
      {"a signature file without its trusted comment", package,
       edit_signature(sig, [](std::string& s) { s = s.substr(0, s.find("trusted comment:") - 1); }), key.pubkey_b64},
      {"a signature decoding to non-UTF-8", package, base64("\xff\xfe\n"), key.pubkey_b64},
      {"an empty signature", package, "", key.pubkey_b64},
  };
  // Malformed inputs must come back as an error in the result, just like a wrong signature.
  for (const auto& c : cases) {
    auto r = verify_minisign(bytes_of(c.message), c.signature, c.pubkey);
    EXPECT_FALSE(r.ok()) << c.what;
  }
}
