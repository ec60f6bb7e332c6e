#pragma once
// The serial barcode scanners: which ports are read, one reader thread per
// port, and the scan and connection-status events sent to the page.
//
// The page hands over the whole wanted list; `apply` makes the running
// readers equal to it (stop removed or re-bauded ports, keep equal ones,
// start new ones). Every applied list and every change of a connection
// raises `revision` and sends a status snapshot. Snapshots are handed to
// the event sink while the registry mutex is held, so they leave in
// revision order; the sink is a non-blocking FIFO hand-off, so a reader
// holding the mutex never waits for the main thread.
//
// Readers are detached: nothing joins them. Each holds a share of the
// runtime's core and its port's lease until it ends, so a reader replacing
// another on the same port (a baud change) opens the port only after the
// old one let go of it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/commands/json_reader.hpp"
#include "core/common/result.hpp"
#include "platform/serial_port.hpp"

namespace station {

class EventSink;

struct ScannerConfig {
  std::string port;
  std::uint32_t baud = 0;
  bool operator==(const ScannerConfig&) const = default;
};

enum class ScannerConnectionStatus { Disconnected, Connected };

struct ScannerConnection {
  std::string port;
  std::uint32_t baud = 0;
  ScannerConnectionStatus status = ScannerConnectionStatus::Disconnected;
  bool operator==(const ScannerConnection&) const = default;
};

struct ScannerStatusSnapshot {
  std::uint64_t revision = 0;
  std::vector<ScannerConnection> scanners;  // in port order (bytes of the name)
};

Json to_json(const ScannerStatusSnapshot& snapshot);

// One scanned line, or a status snapshot.
struct ScanLine {
  std::string text;
};
using ScannerEvent = std::variant<ScanLine, ScannerStatusSnapshot>;

inline constexpr char kScanEvent[] = "station://scan";
inline constexpr char kScannerStatusEvent[] = "station://scanner-status";

// An open scanner port as a reader uses it.
class ScannerPort {
 public:
  virtual ~ScannerPort() = default;
  virtual platform::ReadResult read_some(std::uint8_t* buf, std::size_t max, std::chrono::milliseconds timeout) = 0;
};

using PortOpener = std::function<Result<std::unique_ptr<ScannerPort>>(const ScannerConfig&)>;
using EventEmitter = std::function<void(const ScannerEvent&)>;

struct ScannerTimings {
  std::chrono::milliseconds lease_wait{10};          // between two tries of a busy port lease
  std::chrono::milliseconds read_timeout{200};       // one read; also bounds how late a stop is seen
  std::chrono::milliseconds reconnect_delay{2000};   // between two connection attempts
};

// The port opener of the product: the serial port at the config's baud, 8N1,
// no flow control, exclusive.
Result<std::unique_ptr<ScannerPort>> open_scanner_port(const ScannerConfig& config);

// The event emitter of the product: scans as `station://scan` (the line as a
// JSON string), snapshots as `station://scanner-status`. Fire and forget.
EventEmitter event_emitter_for(EventSink& events);

// Validation and normalisation of a wanted list (trimmed ports, COM names
// upper-cased, nonempty, positive baud, unique); the first failing item's
// text on failure.
Result<std::vector<ScannerConfig>> normalize_scanner_configs(const std::vector<ScannerConfig>& wanted);

// Normalises one port name: trims Unicode white space, and upper-cases a
// COM name (COM, any case, followed by one or more ASCII digits).
std::string normalize_scanner_port(const std::string& port);

namespace scanner {
struct Core;
}

class ScannerRuntime {
 public:
  // The runtime of the product, sending its events to `events`.
  explicit ScannerRuntime(EventSink& events);
  ScannerRuntime(PortOpener opener, EventEmitter emitter, ScannerTimings timings = {});
  // Applies an empty list (every reader is told to stop) and lets go of the
  // core; readers still shutting down keep it alive until they end.
  ~ScannerRuntime();
  ScannerRuntime(const ScannerRuntime&) = delete;
  ScannerRuntime& operator=(const ScannerRuntime&) = delete;

  // Makes the running readers equal to `wanted`. Invalid lists change
  // nothing and send nothing.
  Status<> apply(const std::vector<ScannerConfig>& wanted);

  // The current snapshot; neither raises the revision nor sends an event.
  ScannerStatusSnapshot snapshot() const;

 private:
  std::shared_ptr<scanner::Core> core_;
};

}  // namespace station
