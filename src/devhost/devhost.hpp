#pragma once
// The development and test host: a second front for the station's command
// surface, reached over HTTP on 127.0.0.1 instead of the station window. It
// serves the packed interface, takes calls at POST /ipc/<command>, and sends
// events and channel messages on a Server-Sent Events stream at GET /events.
//
// Every call and the event stream need the host's random token in the
// X-Dorvane-Token header; without it the answer is 401 and nothing runs.
// Requests must name the host by its loopback address and port (so a page
// of another site reached through a rebound name is refused), and a request
// that says where it comes from must come from the host's own origin.
//
// A test and development tool only; never installed with the product.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app/event_sink.hpp"
#include "core/app/startup.hpp"
#include "core/common/result.hpp"

namespace station::devhost {

inline constexpr const char* kTokenHeader = "X-Dorvane-Token";

// How long a client may take and how many may be connected at once, so
// that clients without the token cannot hold the host's descriptors,
// memory or loop. A call itself, once read, has no time-out here: the
// commands bound their own work.
struct HttpLimits {
  // A request head must arrive whole within this of the connection's start.
  std::chrono::milliseconds head_timeout{10000};
  // A kept connection may wait this long for the whole head of its next
  // request.
  std::chrono::milliseconds idle_timeout{60000};
  // A body must arrive whole, and an answer be taken, within this; a
  // request too slow for either limit is answered 408 and closed.
  std::chrono::milliseconds transfer_timeout{30000};
  // Past this many connections, the one that has waited longest for a
  // request head is closed for a new one; when none waits, accepting
  // pauses until a connection ends.
  std::size_t max_connections = 256;
};

// What ends the host besides `stop`. The host's own loop watches these, so
// nothing that waits for them outlives the host: a signal or an end of
// input that comes after the host has ended touches nothing of it.
struct StopSources {
  // Signals taken as a stop. The caller blocks them in every thread before
  // any starts, so that they wait for the loop instead of ending the process.
  std::vector<int> signals;
  // A descriptor whose end (end of file or a failed read) is a stop, or -1.
  // What it reads before that is dropped.
  int input = -1;
};

class DevHost {
 public:
  // Listens on 127.0.0.1:`port` (0 picks a free one). The station's data
  // lives in the usual configuration folder (XDG_CONFIG_HOME). With a
  // `test_clock` file, trusted-time samples read the machine's clocks
  // shifted by that file (platform/test_clock.hpp).
  // With an `updater_ca` file, the updater trusts the certificate
  // authorities of that file instead of the system's (a test release server).
  static Result<std::unique_ptr<DevHost>> open(AppContext context, std::string token, std::uint16_t port = 0,
                                               std::filesystem::path test_clock = {},
                                               std::filesystem::path updater_ca = {}, HttpLimits limits = {});
  ~DevHost();

  std::uint16_t port() const;
  const std::string& token() const;
  // Where native code hands events and channel messages to the pages.
  EventSink& events();

  // Before `run`: the host also stops on `sources`.
  Status<> stop_on(const StopSources& sources);
  // Runs the host's main loop on the calling thread until it stops.
  void run();
  // Any thread, while the host exists: the host must not be destroyed
  // until this call has returned.
  void stop();

 private:
  DevHost();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 32 random bytes as lower-case hexadecimal.
std::string random_token();

}  // namespace station::devhost
