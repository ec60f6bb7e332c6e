#pragma once
// What the scanner tests watch: the events as the page would get them, and
// the opens, reads and closes of the real ports underneath.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "core/app/event_sink.hpp"
#include "core/scanner/scanner_runtime.hpp"

namespace station::testing {

// Upper bound for anything the tests wait for; reaching it is a failure,
// never a pass.
inline constexpr std::chrono::seconds kPatience{60};

struct SentEvent {
  std::string name;
  Json payload;
};

inline std::vector<std::string> scans_of(const std::vector<SentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.name == kScanEvent) out.push_back(e.payload.get<std::string>());
  }
  return out;
}

inline std::vector<Json> statuses_of(const std::vector<SentEvent>& events) {
  std::vector<Json> out;
  for (const auto& e : events) {
    if (e.name == kScannerStatusEvent) out.push_back(e.payload);
  }
  return out;
}

class RecordingSink final : public EventSink {
 public:
  using Events = std::vector<SentEvent>;

  void emit(std::string_view event, Json payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(payload)});
    }
    cv_.notify_all();
  }
  bool channel_send(std::uint64_t, Json) override { return true; }

  Events events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> scans() const { return scans_of(events()); }
  std::vector<Json> statuses() const { return statuses_of(events()); }

  // `done` sees the events under the sink's lock, so no event slips between
  // a check and the wait.
  bool wait_until(const std::function<bool(const Events&)>& done) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return done(events_); });
  }
  bool wait_for_scans(std::size_t n) const {
    return wait_until([n](const Events& e) { return scans_of(e).size() >= n; });
  }
  // Waits for `at_least` status events whose only scanner has `status`.
  bool wait_for_status(const std::string& status, std::size_t at_least = 1) const {
    return wait_until([&](const Events& e) {
      std::size_t seen = 0;
      for (const Json& j : statuses_of(e)) {
        if (j["scanners"].size() == 1 && j["scanners"][0]["status"] == status) ++seen;
      }
      return seen >= at_least;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  Events events_;
};

// Wraps the product's port opener and records what happens to the ports.
// Its record is shared with the ports it opened, since readers may still be
// closing theirs after a test has let go of everything else.
class PortProbe {
 public:
  struct Counters {
    std::size_t opens = 0;
    std::size_t open_failures = 0;
    std::size_t closes = 0;
    std::size_t bytes_read = 0;
    std::size_t quiet_reads = 0;
    std::size_t quiet_streak = 0;  // quiet reads since the last data
    std::vector<std::string> log;  // "open <port>@<baud>", "close <port>@<baud>"
  };

  PortOpener opener() {
    return [state = state_](const ScannerConfig& config) -> Result<std::unique_ptr<ScannerPort>> {
      auto port = open_scanner_port(config);
      std::string tag = config.port + "@" + std::to_string(config.baud);
      state->update([&](Counters& c) {
        if (port.ok()) {
          ++c.opens;
          c.log.push_back("open " + tag);
        } else {
          ++c.open_failures;
        }
      });
      if (!port) return fail(port.error());
      return std::unique_ptr<ScannerPort>(std::make_unique<Probed>(state, std::move(port).value(), tag));
    };
  }

  Counters counters() const {
    std::lock_guard lock(state_->mutex);
    return state_->c;
  }
  bool wait_until(const std::function<bool(const Counters&)>& done) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, kPatience, [&] { return done(state_->c); });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    Counters c;
    void update(const std::function<void(Counters&)>& f) {
      {
        std::lock_guard lock(mutex);
        f(c);
      }
      cv.notify_all();
    }
  };

  class Probed final : public ScannerPort {
   public:
    Probed(std::shared_ptr<State> state, std::unique_ptr<ScannerPort> inner, std::string tag)
        : state_(std::move(state)), inner_(std::move(inner)), tag_(std::move(tag)) {}
    ~Probed() override {
      inner_.reset();
      state_->update([&](Counters& c) {
        ++c.closes;
        c.log.push_back("close " + tag_);
      });
    }
    platform::ReadResult read_some(std::uint8_t* buf, std::size_t max, std::chrono::milliseconds timeout) override {
      auto r = inner_->read_some(buf, max, timeout);
      state_->update([&](Counters& c) {
        if (r.outcome == platform::ReadOutcome::Data) {
          c.bytes_read += r.count;
          c.quiet_streak = 0;
        }
        if (r.outcome == platform::ReadOutcome::Quiet) {
          ++c.quiet_reads;
          ++c.quiet_streak;
        }
      });
      return r;
    }

   private:
    std::shared_ptr<State> state_;
    std::unique_ptr<ScannerPort> inner_;
    std::string tag_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

using station::testing::TempDir;

// Points `link` at `target`, replacing what it pointed at in one step, so a
// reader retrying the link never sees it missing.
inline void repoint(const std::filesystem::path& link, const std::string& target) {
  auto tmp = link;
  tmp += ".new";
  std::filesystem::remove(tmp);
  std::filesystem::create_symlink(target, tmp);
  std::filesystem::rename(tmp, link);
}

}  // namespace station::testing
