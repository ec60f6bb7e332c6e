#pragma once
// The station window: one GTK window holding one WebKit browser view that
// shows the packed interface under the program's own scheme. Calls from the
// page arrive as script messages carrying the page's key (or on the `ipc:`
// scheme); events and channel messages go back by
// running the bridge's delivery functions in the page:
//   window.__dorvane.deliver(handlerId, {event, id, payload})
//   window.__dorvane.channel(channelId, message)
#include <memory>

#include "bridge/front.hpp"
#include "core/app/startup.hpp"
#include "shell/automation.hpp"

namespace station::shell {

inline constexpr const char* kAssetScheme = "dorvane";
inline constexpr const char* kAssetOrigin = "dorvane://localhost";
inline constexpr const char* kIpcScheme = "ipc";
// The script-message handler the page calls through
// (`window.webkit.messageHandlers.dorvane`), and the `ipc:` path that gives
// the main view's page the key its messages carry.
inline constexpr const char* kCallHandler = "dorvane";
inline constexpr const char* kCallKeyPath = ".call-key";

class GtkShell final : public ShellRunner {
 public:
  GtkShell();
  // A shell not asked for automation takes the remote inspector's address
  // out of the environment here, before any thread runs.
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;
  Status<> run(AppContext context) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace station::shell
