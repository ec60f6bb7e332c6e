#pragma once
// Where the station keeps its files: the configuration folder of the
// application identifier under the user's XDG configuration home.
#include <filesystem>
#include <string_view>

#include "core/common/result.hpp"

namespace station::platform {

// $XDG_CONFIG_HOME/<identifier>, or ~/.config/<identifier> when unset or not
// absolute. Does not create anything.
std::filesystem::path config_dir(std::string_view identifier);

// $XDG_RUNTIME_DIR when set and absolute, else the system's temporary folder.
std::filesystem::path runtime_dir();

// Creates the folder (and parents) when missing and gives it mode 0700.
Status<> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace station::platform
