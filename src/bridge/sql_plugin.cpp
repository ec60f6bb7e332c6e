/*
 * Answers the page's database calls in two stages: arguments are read and checked first, and a bad
 * one is answered at once, then the facility's work goes as a closure to a database task that
 * sends the reply. A select first tries for an immediate answer and falls back to a task when it
 * gets none. The closures share ownership of the facility, so it outlives work still queued.
 */
#include "bridge/sql_plugin.hpp"

#include "bridge/router.hpp"
#include "core/app/station.hpp"
#include "core/store/sql_facility.hpp"

namespace station::bridge {
namespace {

// Elements of any JSON type pass and an empty list gives an empty vector; an object is refused
// with "invalid type: object, expected a list of values".
Result<std::vector<Json>> read_values(const Json& v) {
  if (!v.is_array()) return fail("invalid type: " + std::string(v.type_name()) + ", expected a list of values");
  return std::vector<Json>(v.begin(), v.end());
}

template <class T>
Reply to_reply(Result<T> r) {
  if (!r) return Reply::failure(r.error());
  return Reply::success(Json(std::move(r).value()));
}

void handle(Station& station, const std::shared_ptr<store::SqlFacility>& facility, std::string_view command,
            const ParsedJson& args, Responder respond) {
  const std::string full = "plugin:sql|" + std::string(command);
  ArgReader r(full, args);
  // Moves `respond` into the task, so a branch may call this once and must not answer afterwards.
  auto run = [&](auto work) {
    station.tasks().spawn_database([work = std::move(work), respond = std::move(respond)]() mutable { respond(guarded(work)); });
  };

  if (command == "load") {
    auto db = r.text("db");
    if (r.failed()) return respond(r.error());
    return run([facility, db = *db] { return to_reply(facility->load(db)); });
  }
  if (command == "execute" || command == "select") {
    auto db = r.text("db");
    auto query = r.text("query");
    auto values = read_arg<std::vector<Json>>(r, "values", read_values);
    if (r.failed()) return respond(r.error());
    if (command == "execute")
      return run([facility, db = *db, query = *query, values = std::move(*values)] {
        return to_reply(facility->execute(db, query, values));
      });
    // A short read is answered here and now: handing it to a worker and
    // back costs more than the read itself. A read that would wait, run
    // long or fail is given up untouched and goes to a worker like any
    // other, which gives its answer or its error.
    if (auto rows = facility->select_now(*db, *query, *values)) return respond(Reply::success(std::move(*rows)));
    // The values are moved only now, because select_now above still had to read them.
    return run([facility, db = *db, query = *query, values = std::move(*values)] {
      return to_reply(facility->select(db, query, values));
    });
  }
  if (command == "close") {
    // A missing or null `db` stays nullopt and reaches the facility as such.
    std::optional<std::string> db;
    if (args.value.is_object() && args.value.contains("db") && !args.value["db"].is_null()) {
      db = r.text("db");
      if (r.failed()) return respond(r.error());
    }
    return run([facility, db] {
      // The view points into the closure's own copy of the name, which lives through the call.
      auto closed = facility->close(db ? std::optional<std::string_view>(*db) : std::nullopt);
      if (!closed) return Reply::failure(closed.error());
      return Reply::success(true);
    });
  }
  respond(Reply::failure(not_supported_text(full)));
}

}  // namespace

void register_sql_plugin(Router& router, Station& station, std::shared_ptr<store::SqlFacility> facility) {
  // The station is held by reference and must outlive the handler.
  router.add_plugin("sql", [&station, facility = std::move(facility)](std::string_view command,
                                                                      const ParsedJson& args, Responder respond) {
    handle(station, facility, command, args, std::move(respond));
  });
}

void register_sql_plugin(Router& router, Station& station) {
  register_sql_plugin(router, station, station.sql());
}

}  // namespace station::bridge
