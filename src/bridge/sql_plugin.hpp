#pragma once
// The shell's sql command group: plugin:sql|load, execute, select and close
// over the station's SQL facility. Arguments are read on the caller's thread;
// the database work runs on the station's task workers.
#include <memory>

namespace station {
class Station;
namespace store {
class SqlFacility;
}
}  // namespace station

namespace station::bridge {

class Router;

// Adds the group with a facility over the station's configuration folder.
void register_sql_plugin(Router& router, Station& station);

// The same with a given facility (tests).
void register_sql_plugin(Router& router, Station& station, std::shared_ptr<store::SqlFacility> facility);

}  // namespace station::bridge
