#include "core/app/task_runtime.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace station {

struct TaskRuntime::Pools {
  asio::thread_pool workers;
  asio::thread_pool blocking;
  Pools(unsigned w, unsigned b) : workers(w), blocking(b) {}
};

TaskRuntime::TaskRuntime(unsigned workers, unsigned blocking)
    : pools_(std::make_unique<Pools>(workers, blocking)) {}

TaskRuntime::~TaskRuntime() { join(); }

void TaskRuntime::spawn(std::function<void()> task) { asio::post(pools_->workers, std::move(task)); }

void TaskRuntime::spawn_blocking(std::function<void()> work) {
  asio::post(pools_->blocking, std::move(work));
}

void TaskRuntime::join() {
  pools_->workers.join();
  pools_->blocking.join();
}

}  // namespace station
