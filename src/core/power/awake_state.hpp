#pragma once
// The power request held while a production shift is active: one mutex over
// at most one held request. Turning it on twice keeps the first; turning it
// off releases it; a request still held when the state goes away is released
// then.
#include <memory>
#include <mutex>

#include "core/common/result.hpp"
#include "platform/power_request.hpp"

namespace station {

inline constexpr const char* kAwakeReason = "Dorvane Station: active production shift";

class SystemAwakeState {
 public:
  // Requests through systemd-logind and the session bus of the environment.
  SystemAwakeState();
  explicit SystemAwakeState(std::unique_ptr<platform::PowerRequester> requester);
  ~SystemAwakeState();
  SystemAwakeState(const SystemAwakeState&) = delete;
  SystemAwakeState& operator=(const SystemAwakeState&) = delete;

  Status<> set_awake(bool awake);
  bool held();

 private:
  std::mutex mutex_;
  std::unique_ptr<platform::PowerRequester> requester_;
  std::unique_ptr<platform::PowerRequest> held_;
};

}  // namespace station
