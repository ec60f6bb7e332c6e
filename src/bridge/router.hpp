#pragma once
// Every call from a page enters here, whichever front carried it. Shell
// commands ("plugin:…") are checked against the window's grant and answered
// by the shell's own handlers; every other name goes to the application
// command dispatcher. Answers are handed back through the front's main loop,
// behind any event or channel message queued before them.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "bridge/event_hub.hpp"
#include "bridge/front.hpp"
#include "core/commands/command_table.hpp"

namespace station {
class Station;
}

namespace station::bridge {

struct Caller {
  std::string window_label;  // the window the call came from
  bool trusted = false;      // from that window's main frame and the program's own origin
};

// A shell command group ("sql", "process", …): gets the command name without
// the group, the parsed arguments and the responder.
using PluginHandler = std::function<void(std::string_view command, const ParsedJson& args, Responder respond)>;

class Router {
 public:
  Router(Station& station, Front& front, EventHub& events);

  void add_plugin(std::string group, PluginHandler handler);
  // The web view framework's version, for the page's framework query; a
  // front without a web view leaves it unset.
  void set_framework_version(std::string version) { framework_version_ = std::move(version); }
  void call(const Caller& caller, const std::string& command, std::string_view body, Responder respond);
  // As `call`, answering the page's envelope {"ok", "value"|"error"} and,
  // when the arguments hold channels, "channels": {id: messages sent}. The
  // page holds the answer until those messages arrived, since a front's
  // answers and channel messages may reach it by different paths.
  void answer(const Caller& caller, const std::string& command, std::string_view body,
              std::function<void(const Json& envelope)> respond);

 private:
  void route(const Caller& caller, const std::string& command, std::string_view body, Responder& queued);
  void call_plugin(const std::string& command, const ParsedJson& args, Responder respond);

  Station& station_;
  Front& front_;
  EventHub& events_;
  CommandTable commands_;
  std::map<std::string, PluginHandler, std::less<>> plugins_;
  std::string framework_version_;
};

// The largest call body a front takes: the SQL facility's largest
// legitimate call is far below it.
inline constexpr std::size_t kMaxCallBodyBytes = 16u * 1024u * 1024u;
std::string call_too_large_text();
// The refusal of a call from anywhere but the main window's own page.
std::string untrusted_caller_text();

std::string not_allowed_text(std::string_view command, std::string_view window_label);
std::string not_supported_text(std::string_view command);

}  // namespace station::bridge
