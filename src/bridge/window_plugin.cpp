/*
 * Answers questions about one window and the view inside it by turning the front's values into
 * JSON. Each call is answered before its handler returns: the label is checked first, then the
 * command is compared with the known names, and one that matches none gets the not-supported
 * reply. Both groups share the label check and the conversions. They hold only a reference to the
 * window, which must outlive the router's handlers.
 */
#include "bridge/window_plugin.hpp"

#include <cmath>

#include "bridge/router.hpp"
#include "core/commands/arg_reader.hpp"

namespace station::bridge {
namespace {

Json to_json(Point p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json to_json(Size s) { return Json{{"width", s.width}, {"height", s.height}}; }

// A monitor without a name keeps the "name" key with null, so the object's shape stays the same.
Json to_json(const MonitorInfo& m) {
  return Json{{"name", m.name ? Json(*m.name) : Json()},
              {"size", to_json(m.size)},
              {"position", to_json(m.position)},
              {"workArea", {{"position", to_json(m.work_position)}, {"size", to_json(m.work_size)}}},
              {"scaleFactor", m.scale_factor}};
}

// No monitor becomes JSON null, which the queries send as a success and not as an error.
Json to_json(const std::optional<MonitorInfo>& m) { return m ? to_json(*m) : Json(); }

// The left and top edges belong to the monitor, the right and bottom ones do not, so side-by-side
// monitors never both claim a point: with x = 0 and width 1920, 1919.5 is inside and 1920 falls to
// the neighbour. Adding as double keeps a large position plus size from overflowing int.
bool contains(const MonitorInfo& m, double x, double y) {
  return x >= m.position.x && y >= m.position.y && x < static_cast<double>(m.position.x) + m.size.width &&
         y < static_cast<double>(m.position.y) + m.size.height;
}

Result<double> read_coordinate(const Json& v) {
  if (!v.is_number()) return fail("expected a number");
  double d = v.get<double>();
  // A NaN would fail every comparison in `contains` and look like a point off all monitors.
  if (!std::isfinite(d)) return fail("expected a finite number");
  return d;
}

// The optional `label` names the window (or view) asked about; the page's
// own is the only one there is.
bool label_matches(ArgReader& r, const ParsedJson& args, const ShellWindow& window) {
  // A call without a label means the page's own window and passes, unless the reader has already
  // recorded a failure.
  if (!args.value.is_object() || !args.value.contains("label")) return !r.failed();
  auto label = r.text("label");
  if (!label) return false;
  if (*label != window.label()) {
    // The mismatch is recorded in the reader because both callers answer a false result with
    // r.error().
    r.invalid("label", "no window is labelled \"" + *label + "\"");
    return false;
  }
  return true;
}

// Nullopt means an unknown name, which differs from a flag that is off: "is_focused" on an
// unfocused window gives a present Json(false).
std::optional<Json> flag(const WindowFlags& f, std::string_view command) {
  const std::pair<std::string_view, bool> flags[] = {
      {"is_fullscreen", f.fullscreen}, {"is_minimized", f.minimized},     {"is_maximized", f.maximized},
      {"is_focused", f.focused},       {"is_decorated", f.decorated},     {"is_resizable", f.resizable},
      {"is_maximizable", f.maximizable}, {"is_minimizable", f.minimizable}, {"is_closable", f.closable},
      {"is_visible", f.visible},       {"is_enabled", f.enabled},         {"is_always_on_top", f.always_on_top},
  };
  for (const auto& [name, value] : flags)
    if (name == command) return Json(value);
  return std::nullopt;
}

Reply window_query(ShellWindow& w, std::string_view command, const ParsedJson& args) {
  const std::string full = "plugin:window|" + std::string(command);
  ArgReader r(full, args);
  if (!label_matches(r, args, w)) return r.error();
  if (command.starts_with("is_")) {
    // An unknown "is_" name falls through the comparisons below to the not-supported reply.
    if (auto v = flag(w.flags(), command)) return Reply::success(*v);
  }
  if (command == "title") return Reply::success(w.title());
  if (command == "inner_position") return Reply::success(to_json(w.inner_position()));
  if (command == "outer_position") return Reply::success(to_json(w.outer_position()));
  if (command == "inner_size") return Reply::success(to_json(w.inner_size()));
  if (command == "outer_size") return Reply::success(to_json(w.outer_size()));
  if (command == "scale_factor") return Reply::success(w.scale_factor());
  if (command == "theme") return Reply::success(w.theme());
  if (command == "get_all_windows") return Reply::success(Json::array({w.label()}));
  if (command == "current_monitor") return Reply::success(to_json(w.current_monitor()));
  if (command == "primary_monitor") return Reply::success(to_json(w.primary_monitor()));
  if (command == "available_monitors") {
    // Starts as an array so that no monitors gives [] and not null.
    Json all = Json::array();
    for (const auto& m : w.monitors()) all.push_back(to_json(m));
    return Reply::success(std::move(all));
  }
  if (command == "monitor_from_point") {
    auto x = read_arg<double>(r, "x", read_coordinate);
    auto y = read_arg<double>(r, "y", read_coordinate);
    if (r.failed()) return r.error();
    // Where monitors overlap, as mirrored ones do, the first in the front's order wins.
    for (const auto& m : w.monitors())
      if (contains(m, *x, *y)) return Reply::success(to_json(m));
    return Reply::success();
  }
  if (command == "cursor_position") {
    auto p = w.cursor_position();
    // Unlike a missing monitor, an unknown pointer position is a failure.
    if (!p) return Reply::failure("the pointer's position is not known");
    return Reply::success(Json{{"x", p->first}, {"y", p->second}});
  }
  if (command == "internal_toggle_maximize") {
    w.toggle_maximize();
    return Reply::success();
  }
  // A desktop window belongs to no Android activity and no iOS scene.
  if (command == "activity_name" || command == "scene_identifier") return Reply::success();
  return Reply::failure(not_supported_text(full));
}

Reply webview_query(ShellWindow& w, std::string_view command, const ParsedJson& args) {
  const std::string full = "plugin:webview|" + std::string(command);
  ArgReader r(full, args);
  if (!label_matches(r, args, w)) return r.error();
  if (command == "get_all_webviews")
    return Reply::success(Json::array({Json{{"windowLabel", w.label()}, {"label", w.label()}}}));
  if (command == "webview_position") return Reply::success(to_json(w.webview_position()));
  if (command == "webview_size") return Reply::success(to_json(w.webview_size()));
  if (command == "internal_toggle_devtools") {
    auto toggled = w.toggle_devtools();
    return toggled ? Reply::success() : Reply::failure(toggled.error());
  }
  return Reply::failure(not_supported_text(full));
}

}  // namespace

void register_window_plugins(Router& router, ShellWindow& window) {
  router.add_plugin("window", [&window](std::string_view command, const ParsedJson& args, Responder respond) {
    respond(window_query(window, command, args));
  });
  router.add_plugin("webview", [&window](std::string_view command, const ParsedJson& args, Responder respond) {
    respond(webview_query(window, command, args));
  });
  // Read once at registration, so the router keeps this text even if the window would later report
  // another.
  router.set_framework_version(window.framework_version());
}

}  // namespace station::bridge
