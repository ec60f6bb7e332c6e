#pragma once
// The program's start: single-instance guard, the application context built
// on a thread of its own, then the shell's event loop until the program ends.
#include <functional>
#include <string>
#include <vector>

#include "core/common/result.hpp"
#include "core/config/app_config.hpp"

namespace station {

namespace assets {
class AssetTable;
}

struct AppContext {
  AppConfig config;
  const assets::AssetTable* assets = nullptr;
};

using ContextBuilder = std::function<Result<AppContext>(const assets::AssetTable&)>;

// The shell that owns the window and its event loop. `run` returns when the
// program should end; an error ends it with exit code 101.
class ShellRunner {
 public:
  virtual ~ShellRunner() = default;
  virtual Status<> run(AppContext context) = 0;
};

inline constexpr int kFatalExitCode = 101;
inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

// Builds the configuration with the given asset table.
Result<AppContext> build_app_context(const assets::AssetTable& assets);

// Runs the whole program and answers its exit code.
int run_app(ShellRunner& shell, const assets::AssetTable& assets, const std::vector<std::string>& args,
            ContextBuilder builder = build_app_context);

}  // namespace station
