// The station program's entry point.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "assets/asset_table.hpp"
#include "core/app/startup.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/network_monitor_choice.hpp"

int main(int argc, char** argv) {
  // glibc gives each thread that allocates its own arena, up to eight per
  // core, and an arena keeps what it once held; the program's threads (the
  // database worker, the scanner readers, the engine's and GLib's own) do
  // little allocating, so two arenas serve them and keep megabytes away.
  // Before any thread starts.
  mallopt(M_ARENA_MAX, 2);
  // The engine's processes read the environment when they start.
  if (auto note = station::shell::choose_network_monitor(); !note.empty()) std::fprintf(stderr, "dorvane-station: %s\n", note.c_str());
  std::vector<std::string> args(argv, argv + argc);
  station::shell::GtkShell shell(station::shell::shell_options(args));
  return station::run_app(shell, station::assets::packed_assets(), args);
}
