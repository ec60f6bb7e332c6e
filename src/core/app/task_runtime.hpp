#pragma once
// The task runtime of the asynchronous commands: a worker pool for tasks, a
// separate blocking pool for work that waits on devices (printing, printer
// listing), so a slow printer never holds up a database batch or an update,
// and a database pool for the page's SQL calls, so statements that run long
// never hold up the update commands or the atomic batches.
#include <functional>
#include <memory>

namespace station {

class TaskRuntime {
 public:
  TaskRuntime(unsigned workers, unsigned blocking, unsigned database = 4);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> work);
  void spawn_database(std::function<void()> work);
  // Waits for queued work to finish; used when the program ends and by tests.
  void join();

 private:
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

}  // namespace station
