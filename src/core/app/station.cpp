#include "core/app/station.hpp"

#include "core/scanner/scanner_runtime.hpp"

namespace station {

Station::Station(AppConfig config, StationPaths paths, EventSink& events, unsigned workers, unsigned blocking)
    : config_(std::move(config)), paths_(std::move(paths)), events_(events), tasks_(workers, blocking) {}

Station::~Station() {
  tasks_.join();
  scanners_.reset();
}

bool Station::register_scanner_runtime(std::unique_ptr<ScannerRuntime> runtime) {
  if (scanners_) return false;  // `runtime` is discarded here, stopping its readers
  scanners_ = std::move(runtime);
  return true;
}

}  // namespace station
