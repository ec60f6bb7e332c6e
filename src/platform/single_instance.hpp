#pragma once
// One running copy per user session, keyed by the application identifier.
// The guard is a lock file in the runtime folder; the running copy also
// listens on a socket beside it, so a later copy can hand over its command
// line and working folder before it ends (the running copy drops them).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace station::platform {

struct SecondInstance {
  std::vector<std::string> args;
  std::string working_dir;
};

enum class GuardOutcome { Acquired, AlreadyRunning };

class SingleInstanceGuard {
 public:
  // Takes the guard, or hands `args` and the working folder to the running
  // copy and answers AlreadyRunning. `on_second` runs on the guard's own
  // thread for each later copy.
  static Result<GuardOutcome> acquire(const std::string& identifier, const std::vector<std::string>& args,
                                      std::function<void(SecondInstance)> on_second);

  // Gives the guard up (before the program replaces itself, or when it ends).
  static void release();
};

}  // namespace station::platform
