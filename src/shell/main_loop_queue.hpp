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
  // As post, but runs `fn` in place when called on the main loop's thread
  // while nothing is queued or running from the queue: the order is the
  // same, and the loop needs no turn for it.
  void run_or_post(std::function<void()> fn);

 private:
  static int drain(void* self);
  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  bool scheduled_ = false;
  bool draining_ = false;  // main loop only
};

}  // namespace station::shell
