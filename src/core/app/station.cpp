#include "core/app/station.hpp"

#include "core/scanner/scanner_runtime.hpp"
#include "core/store/batch_standby.hpp"
#include "core/store/sql_facility.hpp"

namespace station {
namespace {
// The page's SQL connections, each with a database worker of its own.
constexpr unsigned kSqlConnections = 4;
}  // namespace

Station::Station(AppConfig config, StationPaths paths, EventSink& events, unsigned workers, unsigned blocking)
    : config_(std::move(config)),
      paths_(std::move(paths)),
      events_(events),
      sql_(std::make_shared<store::SqlFacility>(paths_.config_dir, kSqlConnections, config_.sql_statement_limit)),
      batch_standby_(std::make_shared<store::BatchStandby>()),
      tasks_(workers, blocking, kSqlConnections) {}

Station::~Station() {
  // A standby still being opened finds it closed and closes its own.
  batch_standby_->close();
  sql_->stop_statements();
  tasks_.join();
  scanners_.reset();
}

void Station::warm_database() {
  tasks_.spawn_database([sql = sql_] { (void)sql->load(store::kStationDatabaseAddress); });
}

bool Station::register_scanner_runtime(std::unique_ptr<ScannerRuntime> runtime) {
  if (scanners_) return false;  // `runtime` is discarded here, stopping its readers
  scanners_ = std::move(runtime);
  return true;
}

}  // namespace station
