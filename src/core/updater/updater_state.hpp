#pragma once
#include <mutex>

namespace station {

// The updater's shared state: the pending candidate, the install session and
// the single-flight flag. Filled in by the updater.
struct StationUpdaterState {
  std::mutex mutex;
};

}  // namespace station
