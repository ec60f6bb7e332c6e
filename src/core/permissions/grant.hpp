#pragma once
// The shell commands the page may call: each granted to the window `main`
// alone. Application commands are not governed by this list.
#include <string>
#include <string_view>
#include <vector>

namespace station {

struct GrantedGroup {
  std::string_view group;
  std::vector<std::string_view> commands;
};

// The granted commands, grouped as the shell's manifests group them.
const std::vector<GrantedGroup>& granted_groups();

// Every granted full name, "plugin:<group>|<command>".
std::vector<std::string> granted_commands();

// True when `full_name` is granted to the window labelled `window_label`.
bool is_granted(std::string_view full_name, std::string_view window_label);

}  // namespace station
