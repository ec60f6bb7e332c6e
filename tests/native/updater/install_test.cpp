// Download, verification and installation against two loopback HTTPS origins.
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <sodium.h>
#include <thread>

#include "scenario.hpp"

namespace updater_test {
namespace {

using Code = StationUpdateErrorCode;
// The same id goes to install and to run_update_close, which is how a close reaches the install
// that is running.
const std::string kId = "6f1c2a4e-8b7d-4e21-9c3a-5d0f7e8a9b10";

// Adds a check step, reading of errors and the signalling between threads that the close tests
// need. The messages list is shared with the installing thread, so the sink and the helpers here
// take messages_mutex; tests that read the list directly do so once install has returned.
class UpdateInstall : public ReleaseScenario {
 protected:
  void SetUp() override { build_package(); }

  // Checks with the given routes and answers the candidate's origin.
  UpdateOrigin check_with(const Json& routes) {
    // The routes must be in place before the check, because the check itself fetches a manifest
    // from the origins.
    origins.set_routes(routes);
    auto r = check();
    EXPECT_TRUE(r.ok() && r->has_value()) << (r ? "no update" : to_json(r.error()).dump());
    // Yandex is a mere filler here: when there is no candidate, the expectation above has already
    // failed the test.
    return r.ok() && r->has_value() ? (*r)->selected_origin : UpdateOrigin::Yandex;
  }

  Code error_of(const Status<StationUpdateError>& s) {
    // A success has no error to read, so it is reported as a failure here and then mapped to
    // Internal, which also breaks the caller's comparison with the code it expects.
    EXPECT_FALSE(s.ok());
    return s ? Code::Internal : s.error().code;
  }

  // Waits until a message with this event arrived (the install runs on
  // another thread); no clock involved, the test's own time-out bounds it.
  void wait_for_event(const std::string& event) {
    std::unique_lock lock(messages_mutex);
    // The predicate scans the whole list under the lock before it sleeps, so an event that arrived
    // before this call still counts and no wake-up can be missed.
    arrived.wait(lock, [&] {
      for (const auto& m : messages)
        if (m["event"] == event) return true;
      return false;
    });
  }
  // Stores each message like an ordinary sink and then wakes wait_for_event. It returns true
  // because false would tell the install that its channel is gone.
  ProgressSink notifying_sink() {
    return [this](const Json& m) {
      {
        // The lock ends with this inner block, before the notification, so a woken waiter can take
        // the mutex straight away.
        std::lock_guard lock(messages_mutex);
        messages.push_back(m);
      }
      arrived.notify_all();
      return true;
    };
  }
  std::condition_variable arrived;

  std::vector<Json> fallbacks() {
    // The result is a copy made under the lock, so a caller can compare it while the install is
    // still adding messages.
    std::lock_guard lock(messages_mutex);
    std::vector<Json> out;
    for (const auto& m : messages)
      if (m["event"] == "Fallback") out.push_back(m["data"]);
    return out;
  }
};

TEST_F(UpdateInstall, HappyPathStartsTheInstallerWithItsArgumentsAndEndsTheProgram) {
  check_with(serving_routes());
  ASSERT_TRUE(install(kId).ok());

  // Asserted rather than expected, because front() on an empty list in the next step would be
  // undefined behaviour.
  ASSERT_EQ(installers_started(), 1u);
  EXPECT_EQ(wait_installer(t.started->front()), 0);
  EXPECT_EQ(*t.exits, std::vector<int>{0});
  // One argument per line: "two words" stays on a single line, which shows that the space did not
  // split it on the way to the installer. The program's own arguments follow /ARGS.
  EXPECT_EQ(read_file(argv_file), "/P\n/R\n/UPDATE\n/ARGS\n--kiosk\ntwo words\n");

  auto ev = events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front(), "Started");
  EXPECT_EQ(ev.back(), "Finished");
  // The count must be above two, so at least three Progress messages are required; a download
  // reported in one lump would fail.
  EXPECT_GT(std::count(ev.begin(), ev.end(), "Progress"), 2);
  EXPECT_EQ(messages.front()["data"]["contentLength"], package.size());
  EXPECT_EQ(progress_total(), package.size());
  // Both the session and the installing state have to be released even though the program is about
  // to exit.
  EXPECT_FALSE(state.has_install_session());
  EXPECT_EQ(state.installing(), Installing::Idle);

  // The installer came out of the archive into a folder of its own.
  int private_dirs = 0;
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    // The temporary folder also holds files of the test itself, such as the package, so other
    // names are skipped.
    if (!entry.path().filename().string().starts_with("dorvane-station-update-")) continue;
    ++private_dirs;
    struct stat st{};
    // lstat does not follow links, so a symbolic link to a folder would fail the S_ISDIR check
    // below.
    ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits; 0700 means that group and others have no access to the
    // extracted installer.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(entry.path() / "dorvane-station-setup.exe"));
  }
  EXPECT_EQ(private_dirs, 1);
}

TEST_F(UpdateInstall, APackageMissingOnThePrimaryFallsBackWithReasonHttp) {
  Json routes = serving_routes();
  // Only the package route goes. The primary still serves its manifest, so the check and the
  // recheck pass there and the download is the first step to fail.
  routes["primary"].erase(primary_package_path());
  check_with(routes);
  ASSERT_TRUE(install(kId).ok());
  EXPECT_EQ(fallbacks(), std::vector<Json>{(Json{{"from", "yandex"}, {"to", "github"}, {"reason", "http"}})});
  // Fallback comes first because the primary never got as far as a Started message.
  EXPECT_EQ(events().front(), "Fallback");
  EXPECT_EQ(progress_total(), package.size());
  EXPECT_TRUE(asked("secondary GET " + secondary_package_path()));
  EXPECT_EQ(installers_started(), 1u);
  EXPECT_EQ(wait_installer(t.started->front()), 0);
}

TEST_F(UpdateInstall, APackageMissingOnBothOriginsIsRetryable) {
  Json routes = serving_routes();
  routes["primary"].erase(primary_package_path());
  routes["secondary"].erase(secondary_package_path());
  check_with(routes);
  auto r = install(kId);
  EXPECT_EQ(error_of(r), Code::OriginsUnavailable);
  EXPECT_TRUE(to_json(r.error())["retryable"].get<bool>());
  // One fallback, not two: after the secondary has failed as well there is no further origin to
  // announce.
  EXPECT_EQ(fallbacks().size(), 1u);
  EXPECT_EQ(installers_started(), 0u);
  EXPECT_TRUE(t.exits->empty());
  // The candidate is spent: a retry needs a new check.
  EXPECT_EQ(error_of(install(kId)), Code::CandidateInvalid);
}

TEST_F(UpdateInstall, AnAlteredPackageOrSignatureNeverReachesTheInstaller) {
  SigningKey other = make_signing_key(dir.path, "other");
  std::string flipped = package;
  // One flipped bit keeps the length the same, so a length comparison cannot notice it and the
  // signature has to.
  flipped[flipped.size() / 2] ^= 0x01;
  const fs::path flipped_file = dir.path / "flipped.zip";
  write_file(flipped_file, flipped);
  const fs::path comment_file = dir.path / "comment.zip";
  // This copy has the same bytes as the package under another name. A signature made over it
  // therefore fits the package, and the case fails because of the edited comment alone.
  write_file(comment_file, package);

  struct Case {
    const char* what;
    fs::path served;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"a flipped package byte", flipped_file, signature},
      {"an edited trusted comment", package_file,
       [&] {
         std::string sig = sign_file(key, comment_file);
         // Base64 turns four characters into three bytes, so a buffer as long as the encoded text
         // is large enough; it is cut to the decoded length afterwards.
         std::string text(sig.size(), '\0');
         std::size_t len = 0;
         sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), sig.data(), sig.size(), nullptr,
                           &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
         text.resize(len);
         // The replacement also has ten characters, so the layout of the signature file stays
         // intact and just the signed comment text changes.
         text.replace(text.find("timestamp:"), 10, "timestamq:");
         return base64(text);
       }()},
      {"a signature by another key", package_file, sign_file(other, package_file)},
  };
  for (const auto& c : cases) {
    // Messages pile up over the loop, so they are cleared to judge each case by its own events.
    messages.clear();
    Json routes = serving_routes();
    // The manifest carries the case's signature before the check, so the recheck sees the same
    // release and the failure comes from verification, not from an origin mismatch.
    routes["primary"][primary_manifest_path()] = manifest_route(primary_url(), c.signature);
    routes["primary"][primary_package_path()] = {{"body_file", c.served.string()}};
    check_with(routes);
    EXPECT_EQ(error_of(install(kId)), Code::IntegrityFailed) << c.what;
    EXPECT_TRUE(fallbacks().empty()) << c.what;
  }
  EXPECT_EQ(installers_started(), 0u);
  // The request log spans all three cases. A failed signature is final and must not lead to a
  // second try at the other origin, not even for a manifest.
  for (const auto& line : origins.requests()) EXPECT_FALSE(line.starts_with("secondary")) << line;
}

TEST_F(UpdateInstall, AnnouncedLengthOverTheLimitFailsBeforeStarted) {
  Json routes = serving_routes();
  // 536870913 is 512 MiB plus one byte, the smallest length above a limit of 536870912.
  routes["primary"][primary_package_path()] = {{"body", "PK"}, {"content_length", "536870913"}, {"stall_after", 0}};
  check_with(routes);
  EXPECT_EQ(error_of(install(kId)), Code::InstallationFailed);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(installers_started(), 0u);
}

TEST_F(UpdateInstall, UnreadableContentLengthsFailWithoutFallback) {
  // In turn: zero, trailing letters, a negative number, and a value above the 64-bit unsigned
  // maximum of 18446744073709551615. An unusable header is an error in itself and is not treated
  // like an absent one, which the tests below allow.
  for (const char* value : {"0", "12abc", "-5", "99999999999999999999999"}) {
    messages.clear();
    Json routes = serving_routes();
    routes["primary"][primary_package_path()] = {{"body", "PK"}, {"content_length", value}, {"stall_after", 0}};
    check_with(routes);
    EXPECT_EQ(error_of(install(kId)), Code::InstallationFailed) << value;
    EXPECT_TRUE(events().empty()) << value;
  }
}

TEST_F(UpdateInstall, AnUnannouncedBodyPastTheLimitFails) {
  // With no announced length there is nothing to refuse up front, so the bytes have to be counted
  // as they arrive. One byte below the package size makes the very end of the body cross the
  // limit.
  t.env.limits.max_package_bytes = package.size() - 1;
  Json routes = serving_routes();
  routes["primary"][primary_package_path()] = {{"body_file", package_file.string()}, {"no_length", true}};
  check_with(routes);
  EXPECT_EQ(error_of(install(kId)), Code::InstallationFailed);
  EXPECT_EQ(events().front(), "Started");
  // A null length tells the page that the total is unknown; Started is still sent because the
  // download did begin.
  EXPECT_TRUE(messages.front()["data"]["contentLength"].is_null());
  EXPECT_EQ(installers_started(), 0u);
}

TEST_F(UpdateInstall, AnUnannouncedBodyWithinTheLimitInstalls) {
  Json routes = serving_routes();
  routes["primary"][primary_package_path()] = {{"body_file", package_file.string()}, {"no_length", true}};
  check_with(routes);
  ASSERT_TRUE(install(kId).ok());
  EXPECT_EQ(progress_total(), package.size());
  EXPECT_EQ(wait_installer(t.started->front()), 0);
}

TEST_F(UpdateInstall, ABodyOneByteShortIsALengthMismatchWithoutFallback) {
  Json routes = serving_routes();
  routes["primary"][primary_package_path()] = {{"body_file", package_file.string()}, {"short_by", 1}};
  check_with(routes);
  // Unlike a timeout or an HTTP error, a wrong length ends the install and the secondary is not
  // asked for the package.
  EXPECT_EQ(error_of(install(kId)), Code::InstallationFailed);
  EXPECT_TRUE(fallbacks().empty());
  EXPECT_FALSE(asked("secondary GET " + secondary_package_path()));
}

TEST_F(UpdateInstall, AStallMidDownloadFallsBackAndProgressNeverCountsTwice) {
  Json routes = serving_routes();
  routes["primary"][primary_package_path()] = {{"body_file", package_file.string()}, {"stall_after", 100'000}};
  check_with(routes);
  // Shortened after the check, so the small limit applies to the install alone.
  t.env.limits.wait_timeout = kStallLimit;
  ASSERT_TRUE(install(kId).ok());
  EXPECT_EQ(fallbacks(), std::vector<Json>{(Json{{"from", "yandex"}, {"to", "github"}, {"reason", "timeout"}})});
  auto ev = events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "Started"), 1);
  // Bytes already reported from the primary must not be reported again. If 100,000 were counted
  // before the stall, the secondary's copy may add no more than the package size minus 100,000.
  EXPECT_EQ(progress_total(), package.size());
  EXPECT_EQ(wait_installer(t.started->front()), 0);
}

TEST_F(UpdateInstall, TheWholeDownloadDeadlineBoundsEveryWait) {
  Json routes = serving_routes();
  routes["primary"][primary_package_path()] = {{"body_file", package_file.string()}, {"stall_after", 70'000}};
  routes["secondary"][secondary_package_path()] = {{"body_file", package_file.string()}, {"stall_after", 70'000}};
  check_with(routes);
  // An hour per wait cannot run out here, which leaves the overall deadline as the limit that ends
  // both stalled downloads.
  t.env.limits.wait_timeout = std::chrono::hours(1);
  t.env.limits.download_deadline = kStallLimit;
  EXPECT_EQ(error_of(install(kId)), Code::OriginsUnavailable);
  EXPECT_EQ(fallbacks(), std::vector<Json>{(Json{{"from", "yandex"}, {"to", "github"}, {"reason", "timeout"}})});
  EXPECT_EQ(installers_started(), 0u);
}

TEST_F(UpdateInstall, ACandidateFromTheSecondaryNeverFallsBackToThePrimary) {
  Json routes = serving_routes();
  // The failing manifest makes the check pick the secondary, so the candidate belongs to Github
  // from the start.
  routes["primary"][primary_manifest_path()] = {{"status", 500}};
  routes["secondary"].erase(secondary_package_path());
  EXPECT_EQ(check_with(routes), UpdateOrigin::Github);
  EXPECT_EQ(error_of(install(kId)), Code::OriginsUnavailable);
  EXPECT_TRUE(fallbacks().empty());
  // The primary still serves the package in this test, so the absence of a request shows that
  // fallback runs in one direction, from yandex to github.
  EXPECT_FALSE(asked("primary GET " + primary_package_path()));
}

TEST_F(UpdateInstall, ACloseDuringAChunkWaitEndsTheInstallAtOnce) {
  Json routes = serving_routes();
  routes["primary"][primary_package_path()] = {{"body_file", package_file.string()}, {"stall_after", 50'000}};
  check_with(routes);
  // Waits that would outlast the test: only the close can end this one.
  t.env.limits.wait_timeout = std::chrono::hours(1);
  // The install blocks, so it needs its own thread. The future from std::async waits in its
  // destructor, so the thread cannot outlive the fixture it refers to, even when an ASSERT returns
  // early.
  auto running = std::async(std::launch::async, [&] { return install(kId, notifying_sink()); });
  wait_for_event("Progress");
  ASSERT_TRUE(run_update_close(state, kId).ok());
  // The twenty seconds are a ceiling for a failing run. They lie far below the hour set above, so
  // a result in time must stem from the close.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(error_of(running.get()), Code::InstallationFailed);
  EXPECT_EQ(installers_started(), 0u);
  EXPECT_TRUE(t.exits->empty());
  EXPECT_FALSE(state.has_install_session());
}

TEST_F(UpdateInstall, ACloseDuringTheRecheckEndsTheInstallAtOnce) {
  check_with(serving_routes());
  Json routes = serving_routes();
  routes["primary"][primary_manifest_path()] = {{"stall", true}};
  // Swapped in after the check, so the stalled manifest is met by the recheck that install makes
  // before it downloads.
  origins.set_routes(routes);
  t.env.limits.manifest_timeout = std::chrono::hours(1);
  auto running = std::async(std::launch::async, [&] { return install(kId); });
  // The recheck is under way once the origin logged the second manifest request.
  const std::string recheck = "primary GET " + primary_manifest_path();
  auto rechecks = [&] {
    auto r = origins.requests();
    return std::count(r.begin(), r.end(), recheck);
  };
  while (rechecks() < 2) std::this_thread::yield();
  ASSERT_TRUE(run_update_close(state, kId).ok());
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(error_of(running.get()), Code::InstallationFailed);
  // A close must not be mistaken for a timeout, which would have moved the install on to the
  // secondary.
  EXPECT_TRUE(fallbacks().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(UpdateInstall, ASecondInstallWhileOneRunsIsRefused) {
  Json routes = serving_routes();
  routes["primary"][primary_package_path()] = {{"body_file", package_file.string()}, {"stall_after", 50'000}};
  check_with(routes);
  t.env.limits.wait_timeout = std::chrono::hours(1);
  auto running = std::async(std::launch::async, [&] { return install(kId, notifying_sink()); });
  wait_for_event("Started");
  // The first install has already taken the candidate, so the same id is no longer valid. A sink
  // that discards its messages keeps this call out of the shared list.
  EXPECT_EQ(error_of(install(kId, [](const Json&) { return true; })), Code::CandidateInvalid);
  // Without this close the first install would sit in its hour-long wait and get() below would
  // block with it.
  ASSERT_TRUE(run_update_close(state, kId).ok());
  EXPECT_EQ(error_of(running.get()), Code::InstallationFailed);
}

TEST_F(UpdateInstall, ACloseAfterFinishedButBeforeTheCommitStillStopsTheInstaller) {
  check_with(serving_routes());
  auto sink = [this](const Json& m) {
    // The close runs on the install's own thread, inside the sink, and so falls exactly between
    // the last message and the start of the installer. It comes before the lock, so messages_mutex
    // is not held during the close.
    if (m["event"] == "Finished") (void)run_update_close(state, kId);
    std::lock_guard lock(messages_mutex);
    messages.push_back(m);
    return true;
  };
  EXPECT_EQ(error_of(install(kId, sink)), Code::InstallationFailed);
  EXPECT_EQ(events().back(), "Finished");
  EXPECT_EQ(installers_started(), 0u);
}

TEST_F(UpdateInstall, APageThatDropsTheChannelEndsTheInstall) {
  check_with(serving_routes());
  int sent = 0;
  // Calls one and two return true and the third returns false, so the channel is lost after the
  // install has begun to report.
  EXPECT_EQ(error_of(install(kId, [&](const Json&) { return ++sent < 3; })), Code::InstallationFailed);
  EXPECT_EQ(installers_started(), 0u);
}

TEST_F(UpdateInstall, TheCandidateExpiresAfterNineHundredSeconds) {
  check_with(serving_routes());
  *t.mono_ms += 901'000;
  // The clock was moved by 901,000 ms, one second past the limit of 900. The expired candidate is
  // dropped as well, so the next attempt finds none.
  EXPECT_EQ(error_of(install(kId)), Code::CandidateExpired);
  EXPECT_EQ(error_of(install(kId)), Code::CandidateInvalid);
  EXPECT_TRUE(origins.requests().size() == 1u);  // only the check's manifest
}

TEST_F(UpdateInstall, ARecheckThatFindsAnotherReleaseIsAnOriginMismatch) {
  // The first route offers a valid signature by the same key over the same package, but in the
  // legacy form. Being genuine is not enough: the recheck must find the very release that the
  // check found, down to its signature and date.
  const std::vector<std::pair<const char*, Json>> rechecks = {
      {"another signature", manifest_route(primary_url(), sign_file(key, package_file, true))},
      {"no update any more", {{"status", 204}, {"no_length", true}}},
      {"another date", {{"body", manifest(version, primary_url(), signature, "2026-01-01T00:00:01Z").dump()}}},
  };
  for (const auto& [what, route] : rechecks) {
    // Each failed install uses up its candidate, so every round needs a fresh check with the good
    // routes.
    check_with(serving_routes());
    Json routes = serving_routes();
    routes["primary"][primary_manifest_path()] = route;
    origins.set_routes(routes);
    EXPECT_EQ(error_of(install(kId)), Code::OriginMismatch) << what;
  }
  EXPECT_EQ(installers_started(), 0u);
}

TEST_F(UpdateInstall, ARecheckTimeoutMovesToTheSecondaryWithTheSameRelease) {
  check_with(serving_routes());
  Json routes = serving_routes();
  routes["primary"][primary_manifest_path()] = {{"stall", true}};
  origins.set_routes(routes);
  t.env.limits.manifest_timeout = kStallLimit;
  ASSERT_TRUE(install(kId).ok());
  EXPECT_EQ(fallbacks(), std::vector<Json>{(Json{{"from", "yandex"}, {"to", "github"}, {"reason", "timeout"}})});
  // The recheck comes before the download, so its fallback is reported ahead of Started.
  EXPECT_EQ(events().front(), "Fallback");
  EXPECT_EQ(wait_installer(t.started->front()), 0);
}

TEST_F(UpdateInstall, TheSecondaryOfferingAnotherSignatureOnRecheckIsAMismatch) {
  check_with(serving_routes());
  Json routes = serving_routes();
  routes["primary"][primary_manifest_path()] = {{"status", 502}};
  routes["secondary"][secondary_manifest_path()] = manifest_route(secondary_url(), sign_file(key, package_file, true));
  origins.set_routes(routes);
  EXPECT_EQ(error_of(install(kId)), Code::OriginMismatch);
  // The secondary's answer is compared before the move is announced, so a mismatch leaves no
  // Fallback message behind.
  EXPECT_TRUE(fallbacks().empty());
}

TEST_F(UpdateInstall, AnInstallerThatCannotStartFailsTheInstall) {
  make_zip(package_file, {{"readme.txt", "no installer in here"}});
  package = read_file(package_file);
  // The new archive has to be signed again before the check. With the old signature the install
  // would stop at verification and never reach the missing installer.
  signature = sign_file(key, package_file);
  check_with(serving_routes());
  EXPECT_EQ(error_of(install(kId)), Code::InstallationFailed);
  EXPECT_TRUE(t.exits->empty());
  // A failed start must reset the state, or later installs would find one still in progress.
  EXPECT_EQ(state.installing(), Installing::Idle);
}

}  // namespace
}  // namespace updater_test
