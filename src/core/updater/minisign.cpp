/*
 * Checks a minisign signature over a message held in memory and accepts it only when both the file
 * signature and the trusted comment signature hold. Input passes through strict steps: the outer
 * base64 is decoded to UTF-8 text, the text is split into lines, and the parsers take fixed
 * layouts from those lines before a signature is tested. The first failure ends the check with its
 * own message. No state is kept between calls.
 */
#include "core/updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace station::updater {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Strict decoding: no characters are ignored, so a space or line break inside the text fails. The
// buffer is slightly larger than needed: 56 characters get 45 bytes and decode to at most 42.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Because end is passed, the decoder reports success even when it stops at a foreign character;
  // only this comparison catches that.
  if (end != text.data() + text.size()) return std::nullopt;  // trailing garbage
  out.resize(len);
  return out;
}

// Decodes each sequence to its code point, so that overlong forms, surrogates and values above
// 0x10ffff can be refused. For example, c0 af yields 0x2f, below the 0x80 a two-byte form must
// reach, and fails.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xe0) == 0xc0) { extra = 1; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { extra = 2; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { extra = 3; cp = c & 0x07; }
    else return false;
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

// The views point into text, which must outlive them. Blank lines in the middle are kept, but a
// final newline adds no empty line at the end.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

struct PublicKey {
  unsigned char key_id[kKeyIdBytes];
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
};

struct Signature {
  bool prehashed = false;
  unsigned char key_id[kKeyIdBytes];
  unsigned char sig[crypto_sign_BYTES];
  std::string trusted_comment;
  unsigned char global_sig[crypto_sign_BYTES];
};

Result<PublicKey> parse_public_key(std::string_view file) {
  auto lines = lines_of(file);
  // A key may also come as its bare base64 line.
  std::string_view key_line;
  if (lines.size() >= 2 && lines[0].starts_with(kUntrusted)) key_line = lines[1];
  else if (lines.size() == 1) key_line = lines[0];
  else return fail("the public key is not a minisign public key file");
  for (std::size_t i = 2; i < lines.size(); ++i)
    if (!lines[i].empty()) return fail("the public key file has extra lines");
  auto raw = base64_decode(key_line);
  // Two algorithm bytes, eight of key id and 32 of key make 42 in total. The exact match also
  // keeps the copies below within raw.
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES)
    return fail("the public key has the wrong encoding or length");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("the public key is not an Ed25519 minisign key");
  PublicKey pk;
  std::memcpy(pk.key_id, raw->data() + 2, kKeyIdBytes);
  std::memcpy(pk.key, raw->data() + 2 + kKeyIdBytes, crypto_sign_PUBLICKEYBYTES);
  return pk;
}

Result<Signature> parse_signature(std::string_view file) {
  auto lines = lines_of(file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("the signature is not a minisign signature file");
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!lines[i].empty()) return fail("the signature file has extra lines");
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES)
    return fail("the signature has the wrong encoding or length");
  Signature s;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') s.prehashed = false;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') s.prehashed = true;
  else return fail("unknown signature algorithm");
  std::memcpy(s.key_id, raw->data() + 2, kKeyIdBytes);
  std::memcpy(s.sig, raw->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
  // The prefix is dropped because the second signature covers the comment text without it.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return fail("the trusted comment signature is malformed");
  std::memcpy(s.global_sig, global->data(), crypto_sign_BYTES);
  return s;
}

Result<std::string> decode_text(std::string_view b64, const char* what) {
  auto raw = base64_decode(b64);
  if (!raw) return fail(std::string("the ") + what + " is not base64");
  std::string text(raw->begin(), raw->end());
  if (!valid_utf8(text)) return fail(std::string("the ") + what + " is not UTF-8 text");
  return text;
}

}  // namespace

Status<> verify_minisign_files(std::span<const unsigned char> message, std::string_view signature_file,
                               std::string_view pubkey_file) {
  if (sodium_init() < 0) return fail("the cryptography library cannot start");
  auto pk = parse_public_key(pubkey_file);
  if (!pk) return fail(pk.error());
  auto sig = parse_signature(signature_file);
  if (!sig) return fail(sig.error());
  // The key id is not covered by either signature, so a match proves nothing by itself; the test
  // separates a wrong key from a damaged package in the message.
  if (sodium_memcmp(pk->key_id, sig->key_id, kKeyIdBytes) != 0)
    return fail("the signature was made by another key");

  int rc;
  if (sig->prehashed) {
    // The largest generichash output, 64 bytes and computed without a key, is what the prehashed
    // form signs; another digest length would make such signatures fail.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, message.data(), message.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig->sig, digest, sizeof digest, pk->key);
  } else {
    rc = crypto_sign_verify_detached(sig->sig, message.data(), message.size(), pk->key);
  }
  if (rc != 0) return fail("the signature does not match the package");

  // The 64 signature bytes come first, then the comment, which ties the comment to this one
  // signature and stops it being moved to another.
  std::vector<unsigned char> global(sig->sig, sig->sig + crypto_sign_BYTES);
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_sig, global.data(), global.size(), pk->key) != 0)
    return fail("the trusted comment was altered");
  return ok_status();
}

// Two layers of base64 are involved: this one wraps the whole file, and the encoded lines inside
// are decoded again by the parsers.
Status<> verify_minisign(std::span<const unsigned char> message, std::string_view signature_b64,
                         std::string_view pubkey_b64) {
  auto key = decode_text(pubkey_b64, "public key");
  if (!key) return fail(key.error());
  auto sig = decode_text(signature_b64, "signature");
  if (!sig) return fail(sig.error());
  return verify_minisign_files(message, *sig, *key);
}

}  // namespace station::updater
