#pragma once
// The application as command bodies see it: the managed state, the
// configuration, the task runtime and the way back to the page. One Station
// exists per process; every managed value guards itself.
#include <filesystem>
#include <functional>
#include <memory>

#include "core/app/event_sink.hpp"
#include "core/app/task_runtime.hpp"
#include "core/config/app_config.hpp"
#include "core/lockdown/lockdown_state.hpp"
#include "core/power/awake_state.hpp"
#include "core/updater/updater_state.hpp"
#include "platform/atomic_file.hpp"
#include "platform/boot_clock.hpp"

namespace station {

class ScannerRuntime;
class WindowOps;
namespace store {
class SqlFacility;
class BatchStandby;
}

struct StationPaths {
  std::filesystem::path config_dir;  // holds station.json and station-mirror.db
  // How a write of station.json makes its rename durable (tests make it fail).
  platform::FolderFlush flush_folder = platform::flush_folder;
};

class Station {
 public:
  Station(AppConfig config, StationPaths paths, EventSink& events, unsigned workers = 4,
          unsigned blocking = 8);
  ~Station();

  const AppConfig& config() const { return config_; }
  const StationPaths& paths() const { return paths_; }
  EventSink& events() { return events_; }
  TaskRuntime& tasks() { return tasks_; }
  // The page's SQL facility over the configuration folder; its statements
  // are stopped when the station goes away, so its workers can be joined.
  const std::shared_ptr<store::SqlFacility>& sql() const { return sql_; }
  // Opens the page's database on a database worker while the page itself
  // still loads, so the page's own load finds it open. A failure is left
  // for that load to report.
  void warm_database();
  // The connection the next atomic batch takes; closed when the station
  // goes away.
  const std::shared_ptr<store::BatchStandby>& batch_standby() const { return batch_standby_; }

  // Managed state, registered in this order at start-up.
  LockdownState& lockdown() { return lockdown_; }
  StationUpdaterState& updater() { return updater_; }
  SystemAwakeState& awake() { return awake_; }

  // Registered by the setup hook; a second registration is refused and the
  // offered runtime is discarded.
  bool register_scanner_runtime(std::unique_ptr<ScannerRuntime> runtime);
  ScannerRuntime* scanners() { return scanners_.get(); }

  // The clocks of a trusted-time sample, asked for at every sample: the
  // machine's, unless a test host set a source before any command ran.
  using ClockSource = std::function<platform::ClockReaders()>;
  void set_clock_source(ClockSource source) { clock_source_ = std::move(source); }
  platform::ClockReaders clock_readers() const { return clock_source_ ? clock_source_() : platform::system_clock_readers(); }

  // The main window's operations, once the window exists (null before).
  void set_window(WindowOps* window) { window_ = window; }
  WindowOps* window() { return window_; }

 private:
  AppConfig config_;
  StationPaths paths_;
  EventSink& events_;
  LockdownState lockdown_;
  StationUpdaterState updater_;
  SystemAwakeState awake_;
  std::unique_ptr<ScannerRuntime> scanners_;
  WindowOps* window_ = nullptr;
  ClockSource clock_source_;
  std::shared_ptr<store::SqlFacility> sql_;
  std::shared_ptr<store::BatchStandby> batch_standby_;
  TaskRuntime tasks_;  // last: joined first when the station goes away
};

}  // namespace station
