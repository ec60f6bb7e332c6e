#pragma once
// The shell command groups ("plugin:<group>|…") beyond the router's own app
// and event groups. The station window and the development host both call
// this once after building their router, so a group added here is reachable
// from either front.
namespace station {
class Station;
}

namespace station::bridge {

class Router;

void register_shell_plugins(Router& router, Station& station);
void register_resources_plugin(Router& router);

}  // namespace station::bridge
