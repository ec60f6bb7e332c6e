#pragma once
// A front whose main loop the test runs: posted work waits in order until
// the test drains it (or waits for the next item), and whatever the page
// would be handed is recorded.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "bridge/front.hpp"

namespace station::testing {

class TestFront final : public bridge::Front {
 public:
  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    posted_.notify_all();
  }

  // Runs everything queued, including what that work queues in turn.
  void drain() {
    while (auto fn = take(false)) fn();
  }

  // Waits for the next item and runs it.
  void run_one() {
    if (auto fn = take(true)) fn();
  }

  void deliver_event(std::uint64_t handler, const Json& event) override {
    page.push_back(Json{{"handler", handler}, {"event", event}});
  }
  void deliver_channel(std::uint64_t channel, const Json& message) override {
    page.push_back(Json{{"channel", channel}, {"message", message}});
  }

  std::vector<Json> page;  // what the page was handed, in order (main loop only)

 private:
  std::function<void()> take(bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) posted_.wait(lock, [&] { return !queue_.empty(); });
    if (queue_.empty()) return {};
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    return fn;
  }

  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace station::testing
