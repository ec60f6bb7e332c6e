#include "bridge/event_hub.hpp"

#include <algorithm>
#include <cctype>

namespace station::bridge {

bool is_valid_event_name(std::string_view name) {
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
  front_.post([this, event = std::string(event), payload = std::move(payload)] { deliver(event, payload); });
}

void EventHub::channel_send(std::uint64_t channel, Json message) {
  front_.post([this, channel, message = std::move(message)] {
    ++channel_sent_[channel];
    front_.deliver_channel(channel, message);
  });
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
  for (const auto& l : matching)
    front_.deliver_event(l.handler, Json{{"event", event}, {"id", l.id}, {"payload", payload}});
}

}  // namespace station::bridge
