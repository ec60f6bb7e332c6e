/*
 * Holds what checks, installs and closes share: at most one pending candidate, at most one install
 * session, and the updater's environment, each under its own mutex. A check gets a generation
 * number and must present it again to store its candidate, so a check that was overtaken cannot
 * replace newer state. An install takes the candidate by id and opens a session whose guard clears
 * it on destruction. A close drops the pending candidate and cancels the session through the
 * shared signal. No method holds two of the state's mutexes at once.
 */
#include "core/updater/updater_state.hpp"

#include "core/updater/updater_env.hpp"

namespace station::updater {

namespace {
StationUpdateError err(StationUpdateErrorCode c) { return StationUpdateError{c}; }
}  // namespace

bool UpdateCancelSignal::request_cancel() {
  // A failed exchange overwrites `expected` with the current value, so it has to be a fresh local
  // on each call.
  std::uint8_t expected = kOpen;
  if (!byte_.compare_exchange_strong(expected, kCancelRequested)) return false;
  // Wakers run under the lock, so one that is being removed has either run
  // completely or will not run at all (they only poke a network wait).
  std::lock_guard lock(mutex_);
  // The lock is held here and is not recursive: a waker that calls add_waker or remove_waker on
  // this signal would deadlock.
  for (auto& [id, fn] : wakers_) fn();
  return true;
}

bool UpdateCancelSignal::commit() {
  std::uint8_t expected = kOpen;
  return byte_.compare_exchange_strong(expected, kCommitted);
}

UpdateCancelSignal::WakerId UpdateCancelSignal::add_waker(std::function<void()> wake) {
  WakerId id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    // Copied, not moved, because `wake` may still be called below. If a cancel has changed the
    // byte but not yet taken the lock, both sides run the waker, so it must tolerate running
    // twice.
    wakers_.emplace_back(id, wake);
  }
  // A cancel that landed before the registration would otherwise be missed.
  if (cancel_requested()) wake();
  return id;
}

void UpdateCancelSignal::remove_waker(WakerId id) {
  // Waits for a cancel that is running wakers, so afterwards the caller may destroy what the waker
  // captured.
  std::lock_guard lock(mutex_);
  std::erase_if(wakers_, [id](const auto& w) { return w.first == id; });
}

InstallSessionGuard::~InstallSessionGuard() {
  // A moved-from guard has a null state and does nothing. The state itself must outlive the guard.
  if (state_) state_->close_session();
}

StationUpdaterState::StationUpdaterState() = default;
StationUpdaterState::~StationUpdaterState() = default;

Result<std::uint64_t, StationUpdateError> StationUpdaterState::begin_update_check() {
  std::lock_guard lock(pending_mutex_);
  // A new check ends the previous candidate, whatever this check finds.
  pending_.reset();
  // Refusing at the maximum keeps numbers from wrapping round and matching an old check. The first
  // check gets 1.
  if (check_generation_ == std::numeric_limits<std::uint64_t>::max())
    return fail(err(StationUpdateErrorCode::Internal));
  return ++check_generation_;
}

Status<StationUpdateError> StationUpdaterState::is_current_check(std::uint64_t generation) {
  // The answer can be outdated once the lock is released, which is why store_pending_candidate
  // compares again.
  std::lock_guard lock(pending_mutex_);
  if (check_generation_ != generation) return fail(err(StationUpdateErrorCode::CheckSuperseded));
  return Unit{};
}

Status<StationUpdateError> StationUpdaterState::store_pending_candidate(std::uint64_t generation,
                                                                        PendingUpdateCandidate candidate) {
  std::lock_guard lock(pending_mutex_);
  // Compared and stored under one lock, so no new check can slip between. If check 2 began while
  // check 1 ran, storing with 1 fails and leaves `pending_` alone.
  if (check_generation_ != generation) return fail(err(StationUpdateErrorCode::CheckSuperseded));
  pending_ = std::move(candidate);
  return Unit{};
}

Result<PendingUpdateCandidate, StationUpdateError> StationUpdaterState::take_pending_candidate(std::string_view id,
                                                                                               MonoTime now) {
  if (!candidate_id_length_ok(id)) return fail(err(StationUpdateErrorCode::CandidateInvalid));
  std::lock_guard lock(pending_mutex_);
  if (!pending_) return fail(err(StationUpdateErrorCode::CandidateInvalid));
  // Expiry first: a stale candidate goes even when the id is wrong.
  MonoTime elapsed = now > pending_->stored_at ? now - pending_->stored_at : MonoTime{0};
  // An age of exactly 900 seconds still passes, and a reading before `stored_at` counts as age
  // zero.
  if (elapsed > kCandidateLifetime) {
    pending_.reset();
    return fail(err(StationUpdateErrorCode::CandidateExpired));
  }
  // A wrong id leaves the candidate in place for a later call with the right one.
  if (pending_->candidate_id != id) return fail(err(StationUpdateErrorCode::CandidateInvalid));
  // Taking empties the slot, so a second take with the same id gets CandidateInvalid.
  PendingUpdateCandidate taken = std::move(*pending_);
  pending_.reset();
  return taken;
}

Result<InstallSessionGuard, StationUpdateError> StationUpdaterState::open_install_session(std::string_view id) {
  if (!candidate_id_length_ok(id)) return fail(err(StationUpdateErrorCode::CandidateInvalid));
  auto signal = std::make_shared<UpdateCancelSignal>();
  std::lock_guard lock(session_mutex_);
  // One session at a time, whatever its id.
  if (session_) return fail(err(StationUpdateErrorCode::CandidateInvalid));
  session_ = UpdateInstallSession{std::string(id), signal};
  // The temporary guard is destroyed while the lock is still held. Its move constructor nulls the
  // state pointer; otherwise its destructor would call close_session and lock the same mutex
  // again.
  return InstallSessionGuard(*this, signal);
}

void StationUpdaterState::close_session() {
  std::lock_guard lock(session_mutex_);
  session_.reset();
}

Status<StationUpdateError> StationUpdaterState::close_candidate(std::string_view id) {
  if (!candidate_id_length_ok(id)) return fail(err(StationUpdateErrorCode::CandidateInvalid));
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_ && pending_->candidate_id == id) pending_.reset();
  }
  // Never both locks at once: the pending lock is released above.
  std::shared_ptr<UpdateCancelSignal> signal;
  {
    std::lock_guard lock(session_mutex_);
    // The copied pointer keeps the signal alive even if the install closes its session meanwhile.
    if (session_ && session_->candidate_id == id) signal = session_->signal;
  }
  // Wakers run here without a state lock held. The result is ignored: a committed install goes on,
  // and an unknown id also answers success.
  if (signal) signal->request_cancel();
  return Unit{};
}

bool StationUpdaterState::try_set_installing(Installing expected, Installing desired) {
  auto e = static_cast<std::uint8_t>(expected);
  // Of two callers moving Idle to Running at once, exactly one gets true.
  return installing_.compare_exchange_strong(e, static_cast<std::uint8_t>(desired));
}

bool StationUpdaterState::has_pending_candidate() {
  std::lock_guard lock(pending_mutex_);
  return pending_.has_value();
}

bool StationUpdaterState::has_install_session() {
  std::lock_guard lock(session_mutex_);
  return session_.has_value();
}

void StationUpdaterState::set_environment(std::shared_ptr<const UpdaterEnv> env) {
  std::lock_guard lock(env_mutex_);
  env_ = std::move(env);
}

std::shared_ptr<const UpdaterEnv> StationUpdaterState::environment() {
  std::lock_guard lock(env_mutex_);
  // Built under the lock on first use, so concurrent first callers share one environment.
  if (!env_) env_ = std::make_shared<const UpdaterEnv>(default_updater_env());
  return env_;
}

}  // namespace station::updater
