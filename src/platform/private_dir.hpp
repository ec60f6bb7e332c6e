#pragma once
// A folder only this user can enter, made fresh for one use, and files
// written into it without following any link an attacker may have placed.
#include <filesystem>
#include <span>
#include <string>

#include "core/common/result.hpp"

namespace station::platform {

// Creates "<root>/<prefix>XXXXXX" exclusively with mode 0700.
Result<std::filesystem::path> make_private_dir(const std::filesystem::path& root, const std::string& prefix);

// Creates `name` (a plain file name, no slashes) inside `dir`; fails if it
// exists or is a link. The folder itself must not be a link either.
Status<> write_private_file(const std::filesystem::path& dir, const std::string& name,
                            std::span<const unsigned char> bytes, unsigned mode);

}  // namespace station::platform
