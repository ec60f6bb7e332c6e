#pragma once
// Native events to page listeners. `emit` and `channel_send` come from any
// thread and are handed to the front's main loop in order; listener
// registration happens on the main loop (listen and unlisten are commands).
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge/front.hpp"
#include "core/app/event_sink.hpp"
#include "core/common/result.hpp"

namespace station::bridge {

struct ListenTarget {
  bool any = true;
  std::string label;  // when not any
};

class EventHub final : public EventSink {
 public:
  EventHub(Front& front, std::string window_label) : front_(front), window_label_(std::move(window_label)) {}

  std::uint64_t listen(std::string event, ListenTarget target, std::uint64_t handler);
  void unlisten(const std::string& event, std::uint64_t id);
  std::size_t listener_count() const { return listeners_.size(); }
  const std::string& window_label() const { return window_label_; }
  // Messages handed to the page on `channel` so far (main loop only); an
  // answer carries these counts so the page can hold it until they arrived.
  std::uint64_t channel_count(std::uint64_t channel) const;

  void emit(std::string_view event, Json payload) override;
  // Refused (false, nothing sent) unless the page still holds `channel`.
  bool channel_send(std::uint64_t channel, Json message) override;

  // The page's channels, known from the calls that carry them. Any thread.
  void open_channel(std::uint64_t channel);
  // The page says it no longer holds this channel.
  void close_channel(std::uint64_t channel);
  // The page went away or was replaced by a new one: none of its channels
  // take messages any more.
  void page_gone();
  bool channel_open(std::uint64_t channel) const;

 private:
  struct Listener {
    std::uint64_t id;
    std::string event;
    ListenTarget target;
    std::uint64_t handler;
  };
  void deliver(const std::string& event, const Json& payload);

  Front& front_;
  std::string window_label_;
  std::vector<Listener> listeners_;  // main loop only
  std::map<std::uint64_t, std::uint64_t> channel_sent_;  // main loop only
  mutable std::mutex channels_mutex_;
  std::set<std::uint64_t> open_channels_;  // under channels_mutex_
  std::uint64_t next_id_ = 1;
};

// Event names the page may listen to: letters, digits, '-', '/', ':', '_'.
bool is_valid_event_name(std::string_view name);

}  // namespace station::bridge
