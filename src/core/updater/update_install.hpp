#pragma once
// The install command's body and the close command's body, callable without
// the command surface so that tests can drive them with their own progress
// sink.
#include <string_view>

#include "core/config/app_config.hpp"
#include "core/updater/package_download.hpp"
#include "core/updater/updater_env.hpp"
#include "core/updater/updater_state.hpp"

namespace station::updater {

// Answers only when the program did not end: after an error, or when the
// environment's exit returned (tests).
Status<StationUpdateError> run_update_install(const AppConfig& config, StationUpdaterState& state,
                                              const UpdaterEnv& env, std::string_view candidate_id,
                                              ProgressSink progress);

Status<StationUpdateError> run_update_close(StationUpdaterState& state, std::string_view candidate_id);

}  // namespace station::updater
