#pragma once
// Verification of minisign signatures (Ed25519), as the release packages are
// signed: the legacy form "Ed" signs the file itself, the prehashed form "ED"
// signs its BLAKE2b-512 digest. The trusted comment is covered by a second
// signature over the file signature and the comment text.
#include <span>
#include <string>
#include <string_view>

#include "core/common/result.hpp"

namespace station::updater {

// `pubkey_b64` and `signature_b64` are standard base64 of the whole minisign
// public key file and signature file, as the configuration and the release
// manifest carry them. Answers why on failure.
Status<> verify_minisign(std::span<const unsigned char> message, std::string_view signature_b64,
                         std::string_view pubkey_b64);

// The same with the key and signature file texts themselves.
Status<> verify_minisign_files(std::span<const unsigned char> message, std::string_view signature_file,
                               std::string_view pubkey_file);

}  // namespace station::updater
