#include "core/scanner/scanner_runtime.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "core/app/event_sink.hpp"
#include "core/scanner/line_framer.hpp"

namespace station {
namespace scanner {

// Shared by a registry entry and its reader. `stopped` is set under the
// mutex and wakes every wait; the reader's lease wait and reconnect wait
// are waits on this condition variable, so a stop cuts them short.
struct StopSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    cv.notify_all();
  }
  bool is_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }
  // Waits at most `d`; answers whether a stop was seen.
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, d, [&] { return stopped; });
    return stopped;
  }
};

// At most one reader of a port is between taking this and ending. Only
// ever tried, never waited on, so a stopped reader cannot hang on it.
struct PortLease {
  std::mutex mutex;
};

struct Entry {
  ScannerConfig config;
  std::uint64_t reader_token = 0;
  ScannerConnectionStatus status = ScannerConnectionStatus::Disconnected;
  std::shared_ptr<StopSignal> stop;
};

struct Core {
  PortOpener opener;
  EventEmitter emitter;
  ScannerTimings timings;

  // Guards everything below. Lock order: this mutex, then a StopSignal's.
  mutable std::mutex mutex;
  std::uint64_t revision = 0;
  std::uint64_t next_token = 0;
  std::map<std::string, Entry> entries;  // std::string orders by bytes: COM10 < COM2
  std::map<std::string, std::weak_ptr<PortLease>> leases;

  // Callers hold `mutex`.
  ScannerStatusSnapshot snapshot_locked() const {
    ScannerStatusSnapshot snap;
    snap.revision = revision;
    snap.scanners.reserve(entries.size());
    for (const auto& [port, entry] : entries) {
      snap.scanners.push_back({entry.config.port, entry.config.baud, entry.status});
    }
    return snap;
  }
  void emit_locked(const ScannerEvent& event) {
    try {
      emitter(event);
    } catch (...) {
      // Delivery is fire and forget; a failed hand-off must not stop a reader.
    }
  }
  void publish_locked() {
    ++revision;
    emit_locked(snapshot_locked());
  }
};

namespace {

struct ReaderStart {
  ScannerConfig config;
  std::uint64_t token;
  std::shared_ptr<StopSignal> stop;
  std::shared_ptr<PortLease> lease;
};

// Sets a status if the entry still belongs to this reader; answers false when
// it does not (the reader must end).
bool update_scanner_status(Core& core, const std::string& port, std::uint64_t token,
                           ScannerConnectionStatus status) {
  std::lock_guard lock(core.mutex);
  auto it = core.entries.find(port);
  if (it == core.entries.end() || it->second.reader_token != token) return false;
  if (it->second.status == status) return true;
  it->second.status = status;
  core.publish_locked();
  return true;
}

void emit_lines(Core& core, const std::string& port, std::uint64_t token, std::vector<std::string>& lines) {
  std::lock_guard lock(core.mutex);
  auto it = core.entries.find(port);
  if (it == core.entries.end() || it->second.reader_token != token) return;  // replaced: drop silently
  for (std::string& line : lines) core.emit_locked(ScanLine{std::move(line)});
}

enum class ConnectionEnd { Lost, Stopped };

ConnectionEnd read_connection(Core& core, const ReaderStart& r, ScannerPort& port) {
  LineFramer framer;
  std::uint8_t buf[256];
  while (!r.stop->is_stopped()) {
    platform::ReadResult got = port.read_some(buf, sizeof buf, core.timings.read_timeout);
    if (got.outcome == platform::ReadOutcome::Quiet) {
      framer.quiet();
      continue;
    }
    if (got.outcome == platform::ReadOutcome::Lost) return ConnectionEnd::Lost;
    std::vector<std::string> lines = framer.feed({buf, got.count});
    if (!lines.empty()) emit_lines(core, r.config.port, r.token, lines);
  }
  return ConnectionEnd::Stopped;
}

void scanner_reader_loop(std::shared_ptr<Core> core, ReaderStart r) {
  // Taking the lease: the previous reader of this port holds it until it has
  // ended, so this one never opens the port while the old one has it.
  std::unique_lock lease(r.lease->mutex, std::defer_lock);
  for (;;) {
    if (r.stop->is_stopped()) return;
    if (lease.try_lock()) break;
    if (r.stop->wait_for(core->timings.lease_wait)) return;
  }

  const std::string& port_name = r.config.port;
  for (;;) {
    if (r.stop->is_stopped()) return;
    Result<std::unique_ptr<ScannerPort>> opened = core->opener(r.config);
    if (opened.ok() && opened.value()) {
      std::unique_ptr<ScannerPort> port = std::move(opened).value();
      if (!update_scanner_status(*core, port_name, r.token, ScannerConnectionStatus::Connected)) return;
      ConnectionEnd end = read_connection(*core, r, *port);
      port.reset();  // closed before the status says so
      // A stopped reader's entry is already gone or replaced, so this sends
      // nothing then; it still runs so a stop racing a loss is not lost.
      if (!update_scanner_status(*core, port_name, r.token, ScannerConnectionStatus::Disconnected)) return;
      if (end == ConnectionEnd::Stopped) return;
    }
    // The open failure itself is not reported: the entry stays disconnected
    // and the reader keeps trying.
    if (r.stop->wait_for(core->timings.reconnect_delay)) return;
  }
}

void start_reader(std::shared_ptr<Core> core, ReaderStart start) {
  try {
    std::thread(scanner_reader_loop, std::move(core), std::move(start)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i` of valid UTF-8 (texts come from a
// JSON parse, which checked them); answers its length in bytes.
std::size_t decode_at(const std::string& s, std::size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  out = c;
  return len;
}

std::string trim_unicode_space(const std::string& s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    std::size_t len = decode_at(s, begin, c);
    if (!is_unicode_space(c)) break;
    begin += len;
  }
  // From the end: step back to the start of each code point.
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    decode_at(s, start, c);
    if (!is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_com_name(const std::string& s) {
  if (s.size() < 4) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  if (lower(s[0]) != 'c' || lower(s[1]) != 'o' || lower(s[2]) != 'm') return false;
  for (std::size_t i = 3; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

class SerialScannerPort final : public ScannerPort {
 public:
  explicit SerialScannerPort(platform::SerialPort port) : port_(std::move(port)) {}
  platform::ReadResult read_some(std::uint8_t* buf, std::size_t max, std::chrono::milliseconds timeout) override {
    return port_.read_some(buf, max, timeout);
  }

 private:
  platform::SerialPort port_;
};

}  // namespace
}  // namespace scanner

Json to_json(const ScannerStatusSnapshot& snapshot) {
  Json scanners = Json::array();
  for (const ScannerConnection& c : snapshot.scanners) {
    scanners.push_back({{"port", c.port},
                        {"baud", c.baud},
                        {"status", c.status == ScannerConnectionStatus::Connected ? "connected" : "disconnected"}});
  }
  return Json{{"revision", snapshot.revision}, {"scanners", std::move(scanners)}};
}

Result<std::unique_ptr<ScannerPort>> open_scanner_port(const ScannerConfig& config) {
  auto port = platform::SerialPort::open(config.port, config.baud);
  if (!port) return fail(port.error());
  return std::unique_ptr<ScannerPort>(std::make_unique<scanner::SerialScannerPort>(std::move(port).value()));
}

EventEmitter event_emitter_for(EventSink& events) {
  return [&events](const ScannerEvent& event) {
    if (const auto* line = std::get_if<ScanLine>(&event)) {
      events.emit(kScanEvent, Json(line->text));
    } else {
      events.emit(kScannerStatusEvent, to_json(std::get<ScannerStatusSnapshot>(event)));
    }
  };
}

std::string normalize_scanner_port(const std::string& port) {
  std::string trimmed = scanner::trim_unicode_space(port);
  if (scanner::is_com_name(trimmed)) {
    for (char& c : trimmed) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  return trimmed;
}

Result<std::vector<ScannerConfig>> normalize_scanner_configs(const std::vector<ScannerConfig>& wanted) {
  std::map<std::string, ScannerConfig> requested;
  for (const ScannerConfig& item : wanted) {
    std::string port = normalize_scanner_port(item.port);
    if (port.empty() || port.find('\0') != std::string::npos) {
      return fail("Scanner port must be nonempty and contain no NUL");
    }
    if (item.baud == 0) return fail("Scanner baud rate must be positive");
    if (requested.contains(port)) return fail("Scanner ports must be unique");
    requested.emplace(port, ScannerConfig{port, item.baud});
  }
  std::vector<ScannerConfig> out;
  out.reserve(requested.size());
  for (auto& [port, config] : requested) out.push_back(std::move(config));
  return out;  // in port order
}

ScannerRuntime::ScannerRuntime(EventSink& events)
    : ScannerRuntime(open_scanner_port, event_emitter_for(events)) {}

ScannerRuntime::ScannerRuntime(PortOpener opener, EventEmitter emitter, ScannerTimings timings)
    : core_(std::make_shared<scanner::Core>()) {
  core_->opener = std::move(opener);
  core_->emitter = std::move(emitter);
  core_->timings = timings;
}

ScannerRuntime::~ScannerRuntime() { (void)apply({}); }

Status<> ScannerRuntime::apply(const std::vector<ScannerConfig>& wanted) {
  auto normalized = normalize_scanner_configs(wanted);
  if (!normalized) return fail(normalized.error());
  const std::vector<ScannerConfig>& requested = normalized.value();

  std::vector<scanner::ReaderStart> starts;
  {
    scanner::Core& core = *core_;
    std::lock_guard lock(core.mutex);

    bool unchanged = requested.size() == core.entries.size();
    for (std::size_t i = 0; unchanged && i < requested.size(); ++i) {
      auto it = core.entries.find(requested[i].port);
      unchanged = it != core.entries.end() && it->second.config == requested[i];
    }
    if (unchanged) {
      core.publish_locked();
      return ok_status();
    }

    auto wanted_config = [&](const std::string& port) -> const ScannerConfig* {
      for (const ScannerConfig& c : requested) {
        if (c.port == port) return &c;
      }
      return nullptr;
    };
    for (auto it = core.entries.begin(); it != core.entries.end();) {
      const ScannerConfig* want = wanted_config(it->first);
      if (!want || want->baud != it->second.config.baud) {
        it->second.stop->stop();  // registry mutex, then the stop signal's
        it = core.entries.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(core.leases, [](const auto& item) { return item.second.expired(); });

    for (const ScannerConfig& config : requested) {
      if (core.entries.contains(config.port)) continue;  // equal config: its reader goes on
      std::shared_ptr<scanner::PortLease> lease;
      if (auto found = core.leases.find(config.port); found != core.leases.end()) lease = found->second.lock();
      if (!lease) {
        lease = std::make_shared<scanner::PortLease>();
        core.leases[config.port] = lease;
      }
      const std::uint64_t token = ++core.next_token;
      auto stop = std::make_shared<scanner::StopSignal>();
      core.entries.emplace(config.port, scanner::Entry{config, token, ScannerConnectionStatus::Disconnected, stop});
      starts.push_back({config, token, std::move(stop), std::move(lease)});
    }
    core.publish_locked();
  }
  // Threads start only after the registry is unlocked.
  for (scanner::ReaderStart& start : starts) scanner::start_reader(core_, std::move(start));
  return ok_status();
}

ScannerStatusSnapshot ScannerRuntime::snapshot() const {
  std::lock_guard lock(core_->mutex);
  return core_->snapshot_locked();
}

}  // namespace station
