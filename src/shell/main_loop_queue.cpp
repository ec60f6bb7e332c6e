#include "shell/main_loop_queue.hpp"

#include <glib.h>

namespace station::shell {

void MainLoopQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(fn));
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoopQueue::drain, this, nullptr);
  }
}

int MainLoopQueue::drain(void* self) {
  auto* q = static_cast<MainLoopQueue*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q->mutex_);
    batch.swap(q->items_);
    q->scheduled_ = false;
  }
  // Items posted while this batch runs go to a later drain, after this one.
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

}  // namespace station::shell
