#include "bridge/router.hpp"

#include "core/app/station.hpp"
#include "core/common/utf8.hpp"
#include "core/commands/dispatcher.hpp"
#include "core/permissions/grant.hpp"

namespace station::bridge {

std::string not_allowed_text(std::string_view command, std::string_view window_label) {
  return std::string(command) + " not allowed on window \"" + std::string(window_label) + "\"";
}

std::string untrusted_caller_text() { return "call refused: it does not come from the station page"; }

std::string call_too_large_text() { return "the call is larger than 16 MiB and was not read"; }

std::string not_supported_text(std::string_view command) {
  return std::string(command) + " is not supported by this shell";
}

namespace {

void app_plugin(Station& station, EventHub& hub, const std::string& framework_version, std::string_view command,
                const ParsedJson& args, Responder& respond) {
  const std::string full = "plugin:app|" + std::string(command);
  const AppConfig& config = station.config();
  if (command == "version") return respond(Reply::success(config.version));
  if (command == "name") return respond(Reply::success(config.package.name));
  if (command == "identifier") return respond(Reply::success(config.identifier));
  // Run from a build folder, not from an installer's package.
  if (command == "bundle_type") return respond(Reply::success());
  // The shell shows one window and lets the page open no other.
  if (command == "supports_multiple_windows") return respond(Reply::success(false));
  if (command == "shell_version") {
    if (framework_version.empty()) return respond(Reply::failure(not_supported_text(full)));
    return respond(Reply::success(framework_version));
  }
  if (command == "register_listener" || command == "remove_listener") {
    ArgReader r(full, args);
    auto event = r.text("event");
    if (event && !is_valid_event_name(*event)) r.invalid("event", "invalid event name");
    if (command == "register_listener") {
      auto handler = read_arg<std::uint32_t>(r, "handler", read_u32);
      if (r.failed()) return respond(r.error());
      return respond(Reply::success(hub.listen(*event, ListenTarget{true, {}}, *handler)));
    }
    auto id = read_arg<std::uint32_t>(r, "id", read_u32);
    if (r.failed()) return respond(r.error());
    hub.unlisten(*event, *id);
    return respond(Reply::success());
  }
  respond(Reply::failure(not_supported_text(full)));
}

// Where a page emits to: the labelled targets reach this page only when
// they name its window; "App" is the native side, which listens to nothing.
Result<bool> read_emit_target(const Json& v, std::string_view page_label) {
  if (!v.is_object() || !v.contains("kind") || !v["kind"].is_string()) return fail("expected a target with a kind");
  const std::string kind = v["kind"].get<std::string>();
  if (kind == "Any") return true;
  if (kind == "App") return false;
  if (kind == "AnyLabel" || kind == "Window" || kind == "Webview" || kind == "WebviewWindow") {
    if (!v.contains("label") || !v["label"].is_string()) return fail("target " + kind + " needs a label");
    return v["label"].get<std::string>() == page_label;
  }
  return fail("unknown target kind " + kind);
}

Result<ListenTarget> read_target(const Json& v) {
  if (!v.is_object() || !v.contains("kind") || !v["kind"].is_string()) return fail("expected a target with a kind");
  const std::string kind = v["kind"].get<std::string>();
  if (kind == "Any") return ListenTarget{true, {}};
  if (kind == "AnyLabel" && v.contains("label") && v["label"].is_string())
    return ListenTarget{false, v["label"].get<std::string>()};
  return fail("unknown target kind " + kind);
}

void event_plugin(EventHub& hub, std::string_view command, const ParsedJson& args, Responder& respond) {
  ArgReader r("plugin:event|" + std::string(command), args);
  auto event = r.text("event");
  if (event && !is_valid_event_name(*event)) r.invalid("event", "invalid event name");
  if (command == "listen") {
    auto target = read_arg<ListenTarget>(r, "target", read_target);
    auto handler = read_arg<std::uint32_t>(r, "handler", read_u32);
    if (r.failed()) return respond(r.error());
    return respond(Reply::success(hub.listen(*event, *target, *handler)));
  }
  if (command == "unlisten") {
    auto id = read_arg<std::uint32_t>(r, "eventId", read_u32);
    if (r.failed()) return respond(r.error());
    hub.unlisten(*event, *id);
    return respond(Reply::success());
  }
  if (command == "emit" || command == "emit_to") {
    bool reaches_page = true;
    if (command == "emit_to") {
      auto target = read_arg<bool>(r, "target", [&](const Json& v) { return read_emit_target(v, hub.window_label()); });
      if (target) reaches_page = *target;
    }
    if (r.failed()) return respond(r.error());
    Json payload = args.value.contains("payload") ? args.value["payload"] : Json();
    if (reaches_page) hub.emit(*event, std::move(payload));
    return respond(Reply::success());
  }
  respond(Reply::failure(not_supported_text("plugin:event|" + std::string(command))));
}

}  // namespace

Router::Router(Station& station, Front& front, EventHub& events)
    : station_(station), front_(front), events_(events), commands_(build_command_table()) {}

void Router::add_plugin(std::string group, PluginHandler handler) { plugins_[std::move(group)] = std::move(handler); }

void Router::call(const Caller& caller, const std::string& command, std::string_view body, Responder respond) {
  // Answers leave through the main loop, after anything queued before them.
  Responder queued = [this, respond = std::move(respond)](Reply r) {
    front_.post_answer([respond, r = std::move(r)]() mutable { respond(std::move(r)); });
  };
  // Nothing a handler throws may reach the front: it becomes the answer.
  try {
    route(caller, command, body, queued);
  } catch (const std::exception& e) {
    queued(Reply::failure("internal error: " + valid_utf8(e.what())));
  } catch (...) {
    queued(Reply::failure("internal error"));
  }
}

void Router::route(const Caller& caller, const std::string& command, std::string_view body, Responder& queued) {
  if (!caller.trusted) return queued(Reply::failure(untrusted_caller_text()));

  auto args = parse_json_checked(body.empty() ? std::string_view("{}") : body);
  if (!args) return queued(Reply::failure(invalid_args_text(command, "arguments", args.error())));

  if (command.starts_with("plugin:")) {
    if (!is_granted(command, caller.window_label))
      return queued(Reply::failure(not_allowed_text(command, caller.window_label)));
    // The reader stopped at the repeated key, so the rest of the arguments
    // was never read; shell handlers look at them directly.
    if (!args->duplicate_keys.empty()) {
      const std::string& dup = args->duplicate_keys.front();
      return queued(Reply::failure(invalid_args_text(command, top_level_key(dup), "duplicate field at " + dup)));
    }
    return call_plugin(command, *args, queued);
  }
  if (caller.window_label != "main") return queued(Reply::failure(not_allowed_text(command, caller.window_label)));
  Invocation inv{command, std::move(args).value(), queued};
  if (!dispatch_command(std::move(inv), station_, commands_)) queued(Reply::failure(command_not_found_text(command)));
}

namespace {

// Walks the arguments with a list of its own instead of recursion, so the
// depth of a value never reaches the thread's stack; channels are found in
// the order they were written.
void collect_channels(const Json& root, std::vector<std::uint64_t>& out) {
  std::vector<const Json*> pending{&root};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      if (v->size() == 1 && v->contains("$channel") && (*v)["$channel"].is_number_unsigned()) {
        out.push_back((*v)["$channel"].get<std::uint64_t>());
        continue;
      }
      for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    } else if (v->is_array()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    }
  }
}

}  // namespace

void Router::answer(const Caller& caller, const std::string& command, std::string_view body,
                    std::function<void(const Json& envelope)> respond) {
  std::vector<std::uint64_t> channels;
  // Channels are looked for only in a call that will be heard: a refused
  // call is answered without its body being read twice.
  if (caller.trusted && body.find("$channel") != std::string_view::npos) {
    try {
      auto parsed = parse_json_checked(body);
      if (parsed) collect_channels(parsed->value, channels);
    } catch (...) {  // out of memory: the call itself answers the fault
    }
  }
  // The page holds these channels from now on, until it closes them or goes.
  for (auto id : channels) events_.open_channel(id);
  // Runs on the main loop, after every channel message posted before it.
  call(caller, command, body, [this, channels = std::move(channels), respond = std::move(respond)](Reply reply) {
    try {
      Json envelope = reply.ok ? Json{{"ok", true}, {"value", std::move(reply.value)}}
                               : Json{{"ok", false}, {"error", std::move(reply.value)}};
      if (!channels.empty()) {
        Json counts = Json::object();
        for (auto id : channels) counts[std::to_string(id)] = events_.channel_count(id);
        envelope["channels"] = std::move(counts);
      }
      respond(envelope);
    } catch (...) {
      respond(Json{{"ok", false}, {"error", "the answer could not be written"}});
    }
  });
}

void Router::call_plugin(const std::string& command, const ParsedJson& args, Responder respond) {
  std::string_view rest = std::string_view(command).substr(std::string_view("plugin:").size());
  auto bar = rest.find('|');
  std::string_view group = rest.substr(0, bar), name = rest.substr(bar + 1);
  if (group == "app") return app_plugin(station_, events_, framework_version_, name, args, respond);
  if (group == "event") return event_plugin(events_, name, args, respond);
  if (auto it = plugins_.find(group); it != plugins_.end()) return it->second(name, args, std::move(respond));
  respond(Reply::failure(not_supported_text(command)));
}

}  // namespace station::bridge
