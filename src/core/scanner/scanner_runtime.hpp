#pragma once

namespace station {

class EventSink;

// The scanner registry and its reader threads. Filled in by the scanner
// runtime; created by the setup hook with no port configured.
class ScannerRuntime {
 public:
  explicit ScannerRuntime(EventSink& events) : events_(events) {}
  // Applies an empty scanner list: every reader stops.
  ~ScannerRuntime() = default;

 private:
  [[maybe_unused]] EventSink& events_;
};

}  // namespace station
