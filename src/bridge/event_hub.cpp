/*
 * Carries native events and channel messages to the page through the front's main loop. emit and
 * channel_send only queue work; the queued function later finds the listeners, or checks the
 * channel again, and delivers. The set of open channels is shared between threads under a mutex,
 * while listeners and send counts have no lock and belong to the main loop.
 */
#include "bridge/event_hub.hpp"

#include <algorithm>
#include <cctype>

namespace station::bridge {

bool is_valid_event_name(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own test.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::uint64_t EventHub::listen(std::string event, ListenTarget target, std::uint64_t handler) {
  std::uint64_t id = next_id_++;
  listeners_.push_back(Listener{id, std::move(event), std::move(target), handler});
  return id;
}

void EventHub::unlisten(const std::string& event, std::uint64_t id) {
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
}

void EventHub::emit(std::string_view event, Json payload) {
  // The name is copied because the view may be gone by the time the loop runs this.
  front_.post([this, event = std::string(event), payload = std::move(payload)] { deliver(event, payload); });
}

bool EventHub::channel_send(std::uint64_t channel, Json message) {
  if (!channel_open(channel)) return false;
  front_.post([this, channel, message = std::move(message)] {
    // Closed while the message waited: it would reach no one.
    if (!channel_open(channel)) return;
    // Counted at delivery, not when queued, so channel_count leaves out messages still waiting.
    ++channel_sent_[channel];
    front_.deliver_channel(channel, message);
  });
  // True means queued; the channel can still close before delivery.
  return true;
}

void EventHub::open_channel(std::uint64_t channel) {
  std::lock_guard lock(channels_mutex_);
  open_channels_.insert(channel);
}

void EventHub::close_channel(std::uint64_t channel) {
  std::lock_guard lock(channels_mutex_);
  open_channels_.erase(channel);
}

void EventHub::page_gone() {
  std::lock_guard lock(channels_mutex_);
  open_channels_.clear();
}

bool EventHub::channel_open(std::uint64_t channel) const {
  std::lock_guard lock(channels_mutex_);
  return open_channels_.contains(channel);
}

std::uint64_t EventHub::channel_count(std::uint64_t channel) const {
  auto it = channel_sent_.find(channel);
  return it == channel_sent_.end() ? 0 : it->second;
}

void EventHub::deliver(const std::string& event, const Json& payload) {
  // Copy first: a handler may unlisten while we walk the list.
  std::vector<Listener> matching;
  for (const auto& l : listeners_)
    if (l.event == event && (l.target.any || l.target.label == window_label_)) matching.push_back(l);
  // A listener removed by an earlier handler in this walk still gets the current event.
  for (const auto& l : matching)
    front_.deliver_event(l.handler, Json{{"event", event}, {"id", l.id}, {"payload", payload}});
}

}  // namespace station::bridge
