/*
 * Works out per-user folders from the environment, with fallbacks, and makes a folder private on
 * request. Looking up a path leaves the disk untouched; only ensure_private_dir() changes it.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace station::platform {
namespace {

std::filesystem::path home_dir() {
  // An empty HOME counts as unset, so the password database is asked next.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

bool absolute_env(const char* name, std::filesystem::path& out) {
  const char* v = std::getenv(name);
  if (!v || !*v) return false;
  std::filesystem::path p(v);
  // A relative value would depend on the current directory, so it is treated as unset and `out`
  // keeps its value.
  if (!p.is_absolute()) return false;
  out = p;
  return true;
}

}  // namespace

std::filesystem::path config_dir(std::string_view identifier) {
  std::filesystem::path base;
  if (!absolute_env("XDG_CONFIG_HOME", base)) base = home_dir() / ".config";
  return base / std::string(identifier);
}

std::filesystem::path runtime_dir() {
  std::filesystem::path p;
  if (absolute_env("XDG_RUNTIME_DIR", p)) return p;
  return std::filesystem::temp_directory_path();
}

Status<> ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create folder " + dir.string() + ": " + ec.message());
  // This also narrows a folder that already existed; parents keep the mode they have.
  if (::chmod(dir.c_str(), 0700) != 0)
    return fail("cannot protect folder " + dir.string() + ": " + std::strerror(errno));
  return ok_status();
}

}  // namespace station::platform
