#pragma once
// What a front (the station window, or the development host) gives the
// bridge: a first-in-first-out hand-off to its main loop, and delivery of
// events and channel messages to its page.
#include <cstdint>
#include <functional>

#include "core/commands/json_reader.hpp"

namespace station::bridge {

class Front {
 public:
  virtual ~Front() = default;
  // Any thread; never blocks; runs `fn` on the main loop, in posting order.
  virtual void post(std::function<void()> fn) = 0;
  // As post, for a call's answer: a front may run it at once when it is
  // called on its main loop with nothing posted before still waiting, which
  // keeps the same order without a turn of the loop.
  virtual void post_answer(std::function<void()> fn) { post(std::move(fn)); }
  // Main loop only.
  virtual void deliver_event(std::uint64_t handler, const Json& event) = 0;
  virtual void deliver_channel(std::uint64_t channel, const Json& message) = 0;
};

}  // namespace station::bridge
