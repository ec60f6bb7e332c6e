#pragma once
// Everything the updater takes from the machine: where the release origins
// are, which certificate authorities to trust, the time limits, the clocks,
// how the installer is started and how the program ends. Production uses
// `default_updater_env()`; tests swap in loopback origins, a test CA, short
// or long limits, fixed clocks and a recording exit.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/common/result.hpp"
#include "core/updater/updater_state.hpp"

namespace station::updater {

struct UpdateLimits {
  std::chrono::milliseconds manifest_timeout{15'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds wait_timeout{30'000};        // for the response and each next chunk
  std::chrono::milliseconds download_deadline{1'800'000};
  std::uint64_t max_package_bytes = 536'870'912;
};

struct UpdaterEnv {
  // Release server base ("https://host") and release repository base
  // ("https://host/owner/repo"); both without a trailing slash.
  std::string release_base;
  std::string repository_base;
  std::string ca_file;  // empty: the system's trust store
  std::string user_agent = "dorvane-station-updater";
  UpdateLimits limits;

  // Whole Unix seconds; nothing when the clock is before 1970.
  std::function<std::optional<std::int64_t>()> unix_now;
  std::function<MonoTime()> mono_now;
  std::function<std::string()> new_candidate_id;

  // The running program's own arguments (without the program name), passed
  // on to the installer.
  std::vector<std::string> program_args;
  // Where private extraction folders are made.
  std::filesystem::path temp_root;
  // The MSI installer; empty where the system has none.
  std::string msiexec;
  // Starts the installer detached from this process; answers its pid.
  std::function<Result<pid_t>(const std::filesystem::path& program, const std::vector<std::string>& args)>
      start_installer;
  // Ends the program once the installer runs; returns only in tests.
  std::function<void(int code)> exit_process;
};

UpdaterEnv default_updater_env();

// The running program's arguments, read from the kernel's record of them.
std::vector<std::string> own_program_args();

}  // namespace station::updater
