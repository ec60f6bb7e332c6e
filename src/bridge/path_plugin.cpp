/*
 * Answers the page's path commands and works out the standard user folders on a Linux desktop. A
 * call enters through the handler registered at the end, path_command reads its arguments, and
 * resolve_directory goes on to resolve_base_directory, which draws on environment variables,
 * user-dirs.dirs and fixed defaults. The other commands work on the path text, with resolve also
 * asking for the current folder. Nothing is cached, so an edited settings file counts from the
 * next call.
 */
#include "bridge/path_plugin.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include "bridge/router.hpp"
#include "core/commands/arg_reader.hpp"
#include "platform/paths.hpp"

namespace station::bridge {
namespace {

namespace fs = std::filesystem;

fs::path home() {
  // An empty or relative HOME is passed over for the password database, so that it cannot make the
  // folders depend on the current directory.
  if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// An XDG base folder: the variable when it holds an absolute path, else the
// default under the home folder.
fs::path xdg(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && *v == '/') return v;
  return home() / fallback;
}

// A user folder from user-dirs.dirs ("XDG_MUSIC_DIR="$HOME/Music""), the way
// desktop file managers write it.
std::optional<fs::path> user_dir(std::string_view key) {
  std::ifstream in(xdg("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
  std::string line;
  const std::string prefix = "XDG_" + std::string(key) + "_DIR=\"";
  // A missing file fails the first read and ends as not known. The first well-formed line for the
  // key decides, even when its value is unusable.
  while (std::getline(in, line)) {
    // The size test refuses a line that stops right after the opening quote, which would otherwise
    // pass as its own closing quote and make the length below wrap.
    if (!line.starts_with(prefix) || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    // Skips six characters, slash included: "$HOME/Music" leaves "Music". With the slash kept, the
    // right side would be absolute and replace the home folder.
    if (value.starts_with("$HOME/")) return home() / value.substr(6);
    if (value == "$HOME") return std::nullopt;  // "not set", by the file's own convention
    if (value.starts_with("/")) return fs::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> executable_folder() {
  std::error_code ec;
  // On Linux this link names the running program, whatever the current folder or argv[0].
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

Result<fs::path> known(std::optional<fs::path> p, const char* what) {
  if (!p) return fail(std::string("the ") + what + " folder is not known on this system");
  return *p;
}

// Lexical clean-up, without the trailing separator a folder path may end in.
std::string normalized(const fs::path& p) {
  // "/a/b/../c/" becomes "/a/c". A lone "/" is kept, and an empty path comes out as ".".
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

Result<std::vector<std::string>> read_texts(const Json& v) {
  if (!v.is_array()) return fail("expected a list of texts");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return fail("expected a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<int> read_directory(const Json& v) {
  auto n = read_u16(v);
  if (!n) return fail(n.error());
  return static_cast<int>(*n);
}

Reply path_command(std::string_view identifier, std::string_view command, const ParsedJson& args) {
  const std::string full = "plugin:path|" + std::string(command);
  ArgReader r(full, args);
  auto has = [&](const char* key) { return args.value.is_object() && args.value.contains(key); };
  if (command == "resolve_directory") {
    auto directory = read_arg<int>(r, "directory", read_directory);
    std::optional<std::string> sub;
    if (has("path") && !args.value["path"].is_null()) sub = r.text("path");
    // One check covers both reads and must come before *directory is used.
    if (r.failed()) return r.error();
    auto base = resolve_base_directory(*directory, identifier);
    if (!base) return Reply::failure(base.error());
    return Reply::success(normalized(sub ? *base / *sub : *base));
  }
  if (command == "resolve" || command == "join") {
    auto parts = read_arg<std::vector<std::string>>(r, "paths", read_texts);
    if (r.failed()) return r.error();
    fs::path out;
    if (command == "resolve") {
      std::error_code ec;
      out = fs::current_path(ec);
      if (ec) return Reply::failure("the current folder is not known: " + ec.message());
    }
    // An absolute part discards what came before: "/a" then "/b" gives "/b". From "/srv",
    // resolving "x" and "../y" gives "/y" only if "x" is absent; with it the answer is "/srv/y".
    for (const auto& part : *parts) out /= part;
    return Reply::success(normalized(out));
  }
  auto path = r.text("path");
  if (r.failed()) return r.error();
  const fs::path p(*path);
  if (command == "normalize") return Reply::success(normalized(p));
  if (command == "is_absolute") return Reply::success(p.is_absolute());
  if (command == "dirname") {
    fs::path clean = normalized(p);
    // Refuses "/" and a bare "music", which has no parent in its text; "/a/b/" gives "/a".
    if (!clean.has_relative_path() || !clean.has_parent_path()) return Reply::failure("the path has no parent folder");
    return Reply::success(clean.parent_path().string());
  }
  if (command == "extname") {
    fs::path name = fs::path(normalized(p)).filename();
    std::string ext = name.extension().string();
    // "a.tar.gz" gives "gz". A leading dot starts no extension, so ".profile" fails, and "name."
    // yields just the dot and fails too.
    if (ext.size() < 2) return Reply::failure("the path has no extension");
    return Reply::success(ext.substr(1));
  }
  if (command == "basename") {
    std::optional<std::string> strip;
    if (has("ext") && !args.value["ext"].is_null()) strip = r.text("ext");
    if (r.failed()) return r.error();
    std::string name = fs::path(normalized(p)).filename().string();
    if (name.empty() || name == "." || name == "..") return Reply::failure("the path has no final name");
    // The ending is stripped as plain text: ".mp3" turns "song.mp3" into "song", while "mp3"
    // leaves "song.". A name equal to the ending is kept, so the answer is never empty.
    if (strip && !strip->empty() && name.size() > strip->size() && name.ends_with(*strip))
      name.resize(name.size() - strip->size());
    return Reply::success(name);
  }
  return Reply::failure(not_supported_text(full));
}

}  // namespace

Result<fs::path> resolve_base_directory(int directory, std::string_view identifier) {
  const std::string id(identifier);
  switch (directory) {
    case 1: return known(user_dir("MUSIC"), "audio");
    case 2: return xdg("XDG_CACHE_HOME", ".cache");
    case 3: return xdg("XDG_CONFIG_HOME", ".config");
    case 4:
    case 5: return xdg("XDG_DATA_HOME", ".local/share");
    case 6: return known(user_dir("DOCUMENTS"), "documents");
    case 7: return known(user_dir("DOWNLOAD"), "downloads");
    case 8: return known(user_dir("PICTURES"), "pictures");
    case 9: return known(user_dir("PUBLICSHARE"), "public");
    case 10: return known(user_dir("VIDEOS"), "videos");
    case 11: return known(executable_folder(), "resource");
    case 12: return fs::temp_directory_path();
    case 13: return platform::config_dir(identifier);  // where station.json lives
    case 14:
    case 15: return xdg("XDG_DATA_HOME", ".local/share") / id;
    case 16: return xdg("XDG_CACHE_HOME", ".cache") / id;
    case 17: return xdg("XDG_DATA_HOME", ".local/share") / id / "logs";
    // Unlike the other user folders, a missing desktop setting falls back to a default rather than
    // failing.
    case 18: {
      auto desktop = user_dir("DESKTOP");
      return desktop ? *desktop : home() / "Desktop";
    }
    case 19: return xdg("XDG_BIN_HOME", ".local/bin");
    case 20: return xdg("XDG_DATA_HOME", ".local/share") / "fonts";
    case 21: return home();
    case 22: {
      // There is no default for this folder, so an unset or relative value is an error.
      const char* v = std::getenv("XDG_RUNTIME_DIR");
      if (!v || *v != '/') return fail("the runtime folder is not known on this system");
      return fs::path(v);
    }
    case 23: return known(user_dir("TEMPLATES"), "templates");
    default: return fail("unknown base directory " + std::to_string(directory));
  }
}

void register_path_plugin(Router& router, std::string_view identifier) {
  // The identifier is copied into the handler, which may outlive the view passed in.
  router.add_plugin("path", [id = std::string(identifier)](std::string_view command, const ParsedJson& args,
                                                          Responder respond) { respond(path_command(id, command, args)); });
}

}  // namespace station::bridge
