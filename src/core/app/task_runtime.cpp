/*
 * Runs queued functions on three separate asio thread pools, each with its own thread count. Each
 * spawn call only posts to its pool and returns without waiting for the work.
 */
#include "core/app/task_runtime.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace station {

struct TaskRuntime::Pools {
  asio::thread_pool workers;
  asio::thread_pool blocking;
  asio::thread_pool database;
  Pools(unsigned w, unsigned b, unsigned d) : workers(w), blocking(b), database(d) {}
};

TaskRuntime::TaskRuntime(unsigned workers, unsigned blocking, unsigned database)
    : pools_(std::make_unique<Pools>(workers, blocking, database)) {}

TaskRuntime::~TaskRuntime() { join(); }

void TaskRuntime::spawn(std::function<void()> task) { asio::post(pools_->workers, std::move(task)); }

void TaskRuntime::spawn_blocking(std::function<void()> work) {
  asio::post(pools_->blocking, std::move(work));
}

void TaskRuntime::spawn_database(std::function<void()> work) { asio::post(pools_->database, std::move(work)); }

// Worker tasks can still post to the other two pools while the first join waits, because those are
// joined later. The destructor calls this again, which finds nothing left to wait for.
void TaskRuntime::join() {
  pools_->workers.join();
  pools_->blocking.join();
  pools_->database.join();
}

}  // namespace station
