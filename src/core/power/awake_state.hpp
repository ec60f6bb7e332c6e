#pragma once
#include <mutex>

namespace station {

// The power request held while a production shift is active. Filled in by
// the keep-awake command.
struct SystemAwakeState {
  std::mutex mutex;
};

}  // namespace station
