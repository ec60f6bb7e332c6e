/*
 * Limits reloads with a sliding window of the times at which they were granted, oldest first.
 */
#include "shell/page_revival.hpp"

namespace station::shell {

bool PageRevival::may_reload(std::chrono::steady_clock::time_point now) {
  while (!reloads_.empty() && now - reloads_.front() >= kWindow) reloads_.pop_front();
  // With reloads at 0, 10 and 20 s, an end at 30 s is refused and not recorded; one at 60 s
  // passes.
  if (reloads_.size() >= kMaxReloads) return false;
  reloads_.push_back(now);
  return true;
}

}  // namespace station::shell
