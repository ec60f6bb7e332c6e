/*
 * Collects work under a mutex and runs it in batches from a GLib idle source on the main loop. At
 * most one source is pending at a time, marked by scheduled_. The source holds a bare pointer, so
 * the queue must outlive it.
 */
#include "shell/main_loop_queue.hpp"

#include <glib.h>

namespace station::shell {

void MainLoopQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(fn));
  if (!scheduled_) {
    scheduled_ = true;
    // Default priority, not the lower idle one, so that redraws and other idle work do not hold
    // the queue back.
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoopQueue::drain, this, nullptr);
  }
}

void MainLoopQueue::run_or_post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    const bool idle = items_.empty() && !scheduled_;
    // The owner test stands before draining_, so other threads never read that unlocked flag.
    if (!idle || !g_main_context_is_owner(g_main_context_default()) || draining_) {
      items_.push_back(std::move(fn));
      if (!scheduled_) {
        scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoopQueue::drain, this, nullptr);
      }
      return;
    }
  }
  // Runs after the lock is released, so the work may post again without deadlock.
  fn();
}

int MainLoopQueue::drain(void* self) {
  auto* q = static_cast<MainLoopQueue*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q->mutex_);
    batch.swap(q->items_);
    // Cleared together with the swap, so a later post schedules a new source.
    q->scheduled_ = false;
  }
  // Items posted while this batch runs go to a later drain, after this one.
  q->draining_ = true;
  for (auto& fn : batch) fn();
  q->draining_ = false;
  return G_SOURCE_REMOVE;
}

}  // namespace station::shell
