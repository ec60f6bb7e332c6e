#pragma once
// Events and channel messages from native code to the page. Both calls may
// come from any thread, never block on the main thread, and keep their order:
// whatever a thread hands over first reaches the page first.
#include <cstdint>
#include <string_view>

#include "core/commands/json_reader.hpp"

namespace station {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, Json payload) = 0;
  // False when the page no longer takes messages on `channel` (it reloaded,
  // went away or closed the channel); the message is then dropped.
  virtual bool channel_send(std::uint64_t channel, Json message) = 0;
};

// Drops everything; for tests and for work done before a front exists.
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, Json) override {}
  bool channel_send(std::uint64_t, Json) override { return true; }
};

}  // namespace station
