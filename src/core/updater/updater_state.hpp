#pragma once
// The updater's shared state: the pending candidate between a check and an
// install, the install session that a close can cancel, and the single-flight
// byte of the install command. Checks and installs run as tasks, the close on
// the main thread; they meet only here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/result.hpp"
#include "core/updater/update_types.hpp"

namespace station::updater {

struct UpdaterEnv;

// A release that passed an origin check.
struct CheckedRelease {
  std::string current_version;
  std::string version;
  std::string target;
  std::string publication_text;  // the manifest's pub_date when it is a string, else empty
  std::string signature;
  std::string package_url;       // exactly as the manifest wrote it
  std::int64_t publication_time = std::numeric_limits<std::int64_t>::max();  // none: the largest value
};

using MonoTime = std::chrono::nanoseconds;  // a reading of the monotonic clock

struct PendingUpdateCandidate {
  CheckedRelease release;
  UpdateOrigin origin = UpdateOrigin::Yandex;
  std::optional<FallbackReason> fallback_reason;
  std::string candidate_id;
  MonoTime stored_at{0};
};

inline constexpr std::chrono::seconds kCandidateLifetime{900};

// Shared by the install session and the running install. The byte moves only
// by compare-and-swap, so a close and a commit racing agree on one outcome.
class UpdateCancelSignal {
 public:
  static constexpr std::uint8_t kOpen = 0, kCancelRequested = 1, kCommitted = 2;

  // 0 -> 1; only the call that changes the byte wakes the waiters.
  bool request_cancel();
  // 0 -> 2; false when a cancel landed first (or the byte is already 2).
  bool commit();
  bool cancel_requested() const { return byte_.load() == kCancelRequested; }
  std::uint8_t value() const { return byte_.load(); }

  // A waker runs (on the cancelling thread) when the cancel lands; used to
  // interrupt network waits. Registering after the cancel runs it at once.
  using WakerId = std::uint64_t;
  WakerId add_waker(std::function<void()> wake);
  void remove_waker(WakerId id);

 private:
  std::atomic<std::uint8_t> byte_{kOpen};
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<WakerId, std::function<void()>>> wakers_;
};

struct UpdateInstallSession {
  std::string candidate_id;
  std::shared_ptr<UpdateCancelSignal> signal;
};

class StationUpdaterState;

// Holds the open install session; dropping it closes the session.
class InstallSessionGuard {
 public:
  InstallSessionGuard(StationUpdaterState& state, std::shared_ptr<UpdateCancelSignal> signal)
      : state_(&state), signal_(std::move(signal)) {}
  InstallSessionGuard(InstallSessionGuard&& o) noexcept : state_(o.state_), signal_(std::move(o.signal_)) {
    o.state_ = nullptr;
  }
  InstallSessionGuard& operator=(InstallSessionGuard&&) = delete;
  ~InstallSessionGuard();
  UpdateCancelSignal& signal() const { return *signal_; }
  const std::shared_ptr<UpdateCancelSignal>& shared_signal() const { return signal_; }

 private:
  StationUpdaterState* state_;
  std::shared_ptr<UpdateCancelSignal> signal_;
};

enum class Installing : std::uint8_t { Idle = 0, Running = 1, Starting = 2 };

class StationUpdaterState {
 public:
  StationUpdaterState();
  ~StationUpdaterState();

  Result<std::uint64_t, StationUpdateError> begin_update_check();
  Status<StationUpdateError> is_current_check(std::uint64_t generation);
  Status<StationUpdateError> store_pending_candidate(std::uint64_t generation, PendingUpdateCandidate candidate);
  Result<PendingUpdateCandidate, StationUpdateError> take_pending_candidate(std::string_view id, MonoTime now);
  Result<InstallSessionGuard, StationUpdateError> open_install_session(std::string_view id);
  // The body of the close command.
  Status<StationUpdateError> close_candidate(std::string_view id);

  // The single-flight byte of the install command.
  bool try_set_installing(Installing expected, Installing desired);
  void set_installing(Installing value) { installing_.store(static_cast<std::uint8_t>(value)); }
  Installing installing() const { return static_cast<Installing>(installing_.load()); }

  // For tests and diagnostics.
  bool has_pending_candidate();
  bool has_install_session();

  // How the commands reach the network, the clocks and the installer; the
  // defaults are the production ones, tests replace them before any command.
  void set_environment(std::shared_ptr<const UpdaterEnv> env);
  std::shared_ptr<const UpdaterEnv> environment();

 private:
  friend class InstallSessionGuard;
  void close_session();

  std::mutex pending_mutex_;
  std::optional<PendingUpdateCandidate> pending_;
  std::uint64_t check_generation_ = 0;

  std::mutex session_mutex_;
  std::optional<UpdateInstallSession> session_;

  std::atomic<std::uint8_t> installing_{0};

  std::mutex env_mutex_;
  std::shared_ptr<const UpdaterEnv> env_;
};

}  // namespace station::updater

namespace station {
using updater::StationUpdaterState;
}
