/*
 * Takes the program from start to exit code: it acquires the single-instance guard, builds the
 * application context on a thread with a stack size of its own, and runs the shell with the
 * result. Failures returned after the guard is held give it back first. An exception while
 * building ends the whole process instead.
 */
#include "core/app/startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>

#include "platform/single_instance.hpp"

namespace station {

// The context keeps the table's address, so the table must outlive it.
Result<AppContext> build_app_context(const assets::AssetTable& assets) {
  auto config = build_app_config();
  if (!config) return fail(config.error());
  return AppContext{std::move(config).value(), &assets};
}

namespace {

// Lives on run_app's stack and borrows its pointers; the join there keeps them valid while the
// thread runs.
struct ContextJob {
  const ContextBuilder* builder;
  const assets::AssetTable* assets;
  std::optional<Result<AppContext>> result;
};

void* build_on_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result.emplace((*job->builder)(*job->assets));
  } catch (const std::exception& e) {
    // An exception leaving a thread's start function would terminate the program. _exit runs no
    // exit handlers and flushes no streams, hence the explicit flush.
    std::fprintf(stderr, "station: building the application context panicked during creation: %s\n", e.what());
    std::fflush(stderr);
    ::_exit(kFatalExitCode);
  } catch (...) {
    std::fprintf(stderr, "station: building the application context panicked during creation\n");
    std::fflush(stderr);
    ::_exit(kFatalExitCode);
  }
  return nullptr;
}

int fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  return kFatalExitCode;
}

}  // namespace

int run_app(ShellRunner& shell, const assets::AssetTable& assets, const std::vector<std::string>& args,
            ContextBuilder builder) {
  auto guard = platform::SingleInstanceGuard::acquire("app.dorvane.station", args,
                                                      [](platform::SecondInstance) {
                                                        // The running copy stays as it is: no show, no focus.
                                                      });
  if (!guard) return fatal("error while running the Dorvane station: " + guard.error());
  // A second start counts as success and builds nothing.
  if (*guard == platform::GuardOutcome::AlreadyRunning) return 0;

  ContextJob job{&builder, &assets, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextThreadStack) != 0 ||
      pthread_create(&thread, &attr, build_on_thread, &job) != 0) {
    platform::SingleInstanceGuard::release();
    return fatal("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  // Only after the join may `job.result` be read.
  pthread_join(thread, nullptr);

  // Two layers are checked: whether a result was stored, then whether it holds a context.
  if (!job.result || !*job.result) {
    platform::SingleInstanceGuard::release();
    return fatal("error while running the Dorvane station: " +
                 (job.result ? job.result->error() : std::string("no application context")));
  }
  Status<> ran = shell.run(std::move(*job.result).value());
  platform::SingleInstanceGuard::release();
  if (!ran) return fatal("error while running the Dorvane station: " + ran.error());
  return 0;
}

}  // namespace station
