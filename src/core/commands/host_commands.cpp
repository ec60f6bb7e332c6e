/*
 * Registers `hello`, whose prepare step reads the required `name` and whose body builds the
 * greeting.
 */
#include "core/commands/command_table.hpp"
#include "core/commands/registry.hpp"

namespace station {

std::string hello_text(const std::string& name) {
  return "Hello, " + name + ", from the Dorvane station core";
}

void register_host_commands(CommandTable& table) {
  table.add({"hello", Runs::Main, [](ArgReader& args, Station&) -> std::optional<Work> {
               auto name = args.text("name");
               if (!name) return std::nullopt;
               // The body keeps its own copy, because the local `name` ends with the prepare step.
               return [name = *name] { return Reply::success(hello_text(name)); };
             }});
}

}  // namespace station
