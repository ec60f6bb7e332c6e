// The station program's entry point.
#include <string>
#include <vector>

#include "assets/asset_table.hpp"
#include "core/app/startup.hpp"
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  station::shell::GtkShell shell(station::shell::shell_options(args));
  return station::run_app(shell, station::assets::packed_assets(), args);
}
