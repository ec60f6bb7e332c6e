#include "core/power/awake_state.hpp"

namespace station {

SystemAwakeState::SystemAwakeState() : SystemAwakeState(platform::make_logind_power_requester()) {}

SystemAwakeState::SystemAwakeState(std::unique_ptr<platform::PowerRequester> requester)
    : requester_(std::move(requester)) {}

SystemAwakeState::~SystemAwakeState() {
  std::lock_guard lock(mutex_);
  held_.reset();
}

Status<> SystemAwakeState::set_awake(bool awake) {
  // A std::mutex is never left poisoned by a failed holder, so the lock
  // itself cannot fail here.
  std::lock_guard lock(mutex_);
  if (!awake) {
    held_.reset();  // nothing to do, and no system call, when none is held
    return ok_status();
  }
  if (held_) return ok_status();
  auto created = requester_->create(kAwakeReason);
  if (!created) return fail(created.error());
  held_ = std::move(created).value();
  return ok_status();
}

bool SystemAwakeState::held() {
  std::lock_guard lock(mutex_);
  return held_ != nullptr;
}

}  // namespace station
