/*
 * Connects the updater to the command table and carries out the install. register_updater_commands
 * adds the check, install and close commands, whose handlers read the arguments first and return
 * the work to run later. run_update_install checks the configuration, claims the single install
 * slot, opens a session, takes the pending candidate, obtains its package and starts the
 * installer. Until the cancel signal is committed a close can still stop it. The slot, the session
 * and the pending candidate live in the shared StationUpdaterState.
 */
#include "core/app/station.hpp"
#include "core/commands/command_table.hpp"
#include "core/commands/registry.hpp"
#include "core/updater/installer.hpp"
#include "core/updater/release_check.hpp"
#include "core/updater/update_install.hpp"

namespace station::updater {
namespace {

StationUpdateError err(StationUpdateErrorCode c) { return StationUpdateError{c}; }

// Sets the single-flight byte back to idle when the request ends, however
// it ends.
struct InstallingReset {
  // Must be created only after the slot was claimed; otherwise a refused second request would free
  // the slot of the install still running.
  StationUpdaterState& state;
  ~InstallingReset() { state.set_installing(Installing::Idle); }
};

}  // namespace

Status<StationUpdateError> run_update_install(const AppConfig& config, StationUpdaterState& state,
                                              const UpdaterEnv& env, std::string_view candidate_id,
                                              ProgressSink sink) {
  using Code = StationUpdateErrorCode;
  // Configuration, channel and clock are checked before the state is touched, so a failure here
  // leaves the pending candidate and the slot as they were.
  auto updater = load_updater_config(config);
  if (!updater) return fail(updater.error());
  const ReleaseBases bases = bases_of(env);
  auto channel = release_channel_from_config(*updater, bases);
  if (!channel) return fail(channel.error());
  auto now = env.unix_now();
  if (!now) return fail(err(Code::Internal));
  const MonoTime mono = env.mono_now();

  // Goes ahead only if the slot was idle, so of two requests at once the second gets
  // CandidateInvalid.
  if (!state.try_set_installing(Installing::Idle, Installing::Running)) return fail(err(Code::CandidateInvalid));
  InstallingReset reset{state};
  // Opened before the candidate is taken, so a refused session does not use it up. As session is
  // declared after reset, it is destroyed first and the slot turns idle only once the session is
  // gone.
  auto session = state.open_install_session(candidate_id);
  if (!session) return fail(session.error());
  auto candidate = state.take_pending_candidate(candidate_id, mono);
  if (!candidate) return fail(candidate.error());

  ProgressReporter progress(std::move(sink));
  UpdateCancelSignal& cancel = session->signal();
  auto obtained = obtain_update_package(*candidate, *channel, candidate->release.current_version, *now,
                                        updater->pubkey, cancel, progress, env);
  if (!obtained) return fail(obtained.error());

  // The page has to accept the final progress message; if it refuses, the install ends here,
  // before the commit and with no installer started.
  switch (progress.finished()) {
    case ProgressReporter::Sent::Ok: break;
    case ProgressReporter::Sent::Refused: return fail(err(Code::InstallationFailed));
    case ProgressReporter::Sent::Internal: return fail(err(Code::Internal));
  }
  // Past this point a close no longer stops the install.
  if (!cancel.commit()) return fail(err(Code::InstallationFailed));
  if (!state.try_set_installing(Installing::Running, Installing::Starting)) return fail(err(Code::Internal));

  const UpdaterWindowsConfig windows = updater->windows.value_or(UpdaterWindowsConfig{});
  // load_updater_config already refused an unknown mode in a configured section, so Passive only
  // matters when the section is absent and its default text names no mode.
  const InstallMode mode = parse_install_mode(windows.install_mode).value_or(InstallMode::Passive);
  auto started = start_package_installer(obtained->package.bytes(), mode, windows.installer_args, env);
  // Wiped after the installer call, which reads these bytes, but before its result is tested, so a
  // failed start clears them too.
  obtained->package.wipe();
  if (!started) return fail(err(Code::InstallationFailed));
  // If exit_process returns, the function reports success and reset frees the slot.
  env.exit_process(0);
  return Unit{};
}

Status<StationUpdateError> run_update_close(StationUpdaterState& state, std::string_view candidate_id) {
  return state.close_candidate(candidate_id);
}

namespace {

Reply answer(const Status<StationUpdateError>& s) {
  return s ? Reply::success() : Reply::failure(to_json(s.error()));
}

Result<std::string> read_request(const Json& v) { return read_candidate_request(v); }

}  // namespace
}  // namespace station::updater

namespace station {

void register_updater_commands(CommandTable& table) {
  using namespace updater;
  // The work holds station by reference, so the station must outlive each task made here.
  table.add({"station_update_check", Runs::Task, [](ArgReader&, Station& station) -> std::optional<Work> {
               return [&station]() {
                 StationUpdaterState& state = station.updater();
                 auto env = state.environment();
                 auto result = run_update_check(station.config(), state, *env);
                 if (!result) return Reply::failure(to_json(result.error()));
                 // No update is a success with a null value, which the page can tell from a
                 // failure.
                 return Reply::success(result->has_value() ? to_json(**result) : Json());
               };
             }});
  table.add({"station_update_download_and_install", Runs::Task,
             [](ArgReader& args, Station& station) -> std::optional<Work> {
               // Both arguments are read before either is tested. The work gets its own copies,
               // because args belongs to this call and the work runs after it.
               auto id = read_arg<std::string>(args, "request", read_request);
               auto channel = args.channel("progress");
               if (!id || !channel) return std::nullopt;
               return [&station, id = *id, channel = *channel]() {
                 StationUpdaterState& state = station.updater();
                 auto env = state.environment();
                 EventSink& events = station.events();
                 // A page that reloaded or closed the channel refuses the
                 // message, and the install stops.
                 ProgressSink sink = [&events, channel](const Json& message) {
                   return events.channel_send(channel.id, message);
                 };
                 return answer(run_update_install(station.config(), state, *env, id, std::move(sink)));
               };
             }});
  // Close only hands the id to the state and does not wait for the install to end.
  table.add({"station_update_close", Runs::Main, [](ArgReader& args, Station& station) -> std::optional<Work> {
               auto id = read_arg<std::string>(args, "request", read_request);
               if (!id) return std::nullopt;
               return [&station, id = *id]() { return answer(run_update_close(station.updater(), id)); };
             }});
}

}  // namespace station
