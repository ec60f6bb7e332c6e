#pragma once
// First-in-first-out hand-off from any thread to the GTK main loop. Posting
// never blocks on the main thread and never runs the work in place, even
// when called from the main thread itself.
#include <deque>
#include <functional>
#include <mutex>

namespace station::shell {

class MainLoopQueue {
 public:
  void post(std::function<void()> fn);

 private:
  static int drain(void* self);
  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  bool scheduled_ = false;
};

}  // namespace station::shell
