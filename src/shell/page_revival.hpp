#pragma once
// What the window does when its page's web process ends on its own (a crash,
// the memory limit): the operator's screen goes blank with it, and nothing
// on the blank screen can bring it back. The page is loaded again; every
// screen restores its work from the station's database, as after a restart.
// A page that ends again at once is not loaded forever: after a few reloads
// within a minute the window stays as it is and says why on stderr.
#include <chrono>
#include <cstddef>
#include <deque>

namespace station::shell {

class PageRevival {
 public:
  static constexpr std::size_t kMaxReloads = 3;
  static constexpr std::chrono::seconds kWindow{60};

  // Whether the page may be loaded again after an end at `now` (steady
  // clock); counts the reload when it may.
  bool may_reload(std::chrono::steady_clock::time_point now);

 private:
  std::deque<std::chrono::steady_clock::time_point> reloads_;
};

}  // namespace station::shell
