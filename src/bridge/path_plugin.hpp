#pragma once
// "plugin:path|…": the folders the page may ask for by name, and path text
// operations. Nothing here touches the file system beyond reading the
// user's folder settings; every answer is a text the page may show.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/common/result.hpp"

namespace station::bridge {

class Router;

void register_path_plugin(Router& router, std::string_view identifier);

// The folder a base-directory number stands for ("Config" is 3, "AppConfig"
// 13, …), with the application's folders named after `identifier`.
Result<std::filesystem::path> resolve_base_directory(int directory, std::string_view identifier);

}  // namespace station::bridge
