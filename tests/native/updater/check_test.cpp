// The update check against two loopback HTTPS origins.
#include "platform/http_client.hpp"
#include "scenario.hpp"

namespace updater_test {
namespace {

using Code = StationUpdateErrorCode;

// Each test scripts a route table, runs check() and then judges three things: the returned result,
// the pending candidate in `state`, and the server's request log. The last one matters because a
// wrong fallback can still produce a plausible result.
class UpdateCheck : public ReleaseScenario {
 protected:
  void SetUp() override { build_package(1000); }

  // EXPECT_FALSE records a failure but does not stop, so a result that is unexpectedly ok still
  // needs a return value. Code::Internal fills that place and keeps error() from being called on a
  // success.
  Code error_of(const Result<std::optional<UpdateCandidate>, StationUpdateError>& r) {
    EXPECT_FALSE(r.ok());
    return r ? Code::Internal : r.error().code;
  }
};

TEST_F(UpdateCheck, PrimaryOffersANewerReleaseAndTheCandidateIsStored) {
  origins.set_routes(serving_routes());
  auto r = check();
  // The streamed text is evaluated only when the assertion fails, so error() is not called on an
  // ok result here.
  ASSERT_TRUE(r.ok()) << station::updater::to_json(r.error()).dump();
  // Two layers are checked: the Result says whether the check worked, the optional inside says
  // whether there is an update. Both must hold before the double dereference below.
  ASSERT_TRUE(r->has_value());
  const UpdateCandidate& c = **r;
  EXPECT_EQ(c.candidate_id, "6f1c2a4e-8b7d-4e21-9c3a-5d0f7e8a9b10");
  EXPECT_EQ(c.current_version, "2.1.0");
  EXPECT_EQ(c.version, "2.2.0");
  EXPECT_EQ(c.published_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(c.selected_origin, UpdateOrigin::Yandex);
  EXPECT_FALSE(c.fallback_reason);
  EXPECT_TRUE(state.has_pending_candidate());
  // Comparing the whole log, not just searching it, also rules out a retry and a needless request
  // to the secondary.
  EXPECT_EQ(origins.requests(), std::vector<std::string>{"primary GET " + primary_manifest_path()});
}

TEST_F(UpdateCheck, NoContentOnThePrimaryIsNoUpdateAndTheSecondaryIsNotAsked) {
  Json routes = serving_routes();
  // Only the primary's entry changes. The secondary keeps its serving routes, so a mistaken
  // fallback would be seen as a candidate and as a second log line.
  routes["primary"][primary_manifest_path()] = {{"status", 204}, {"no_length", true}};
  origins.set_routes(routes);
  auto r = check();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(state.has_pending_candidate());
  EXPECT_EQ(origins.requests(), std::vector<std::string>{"primary GET " + primary_manifest_path()});
}

TEST_F(UpdateCheck, TheRunningVersionIsNoUpdate) {
  Json routes = serving_routes();
  // 2.1.0 equals the current version, which is a success with an empty optional. One step lower,
  // 2.0.9, is a PolicyDenied error in the refusal test below.
  routes["primary"][primary_manifest_path()] = {{"body", manifest("2.1.0", primary_url(), signature).dump()}};
  origins.set_routes(routes);
  auto r = check();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST_F(UpdateCheck, AStalledPrimaryFallsBackToTheSecondary) {
  Json routes = serving_routes();
  routes["primary"][primary_manifest_path()] = {{"stall", true}};
  origins.set_routes(routes);
  // test_env allows 60 seconds for a manifest. Lowering that to kStallLimit before the check lets
  // the stalled request end after about five seconds.
  t.env.limits.manifest_timeout = kStallLimit;
  auto r = check();
  ASSERT_TRUE(r.ok()) << station::updater::to_json(r.error()).dump();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->selected_origin, UpdateOrigin::Github);
  EXPECT_EQ((*r)->fallback_reason, FallbackReason::PrimaryUnavailable);
  EXPECT_TRUE(asked("secondary GET " + secondary_manifest_path()));
}

TEST_F(UpdateCheck, PrimariesThatCannotDeliverFallBackWithTheUnavailableReason) {
  const std::vector<std::pair<const char*, Json>> primaries = {
      {"server error", {{"status", 503}, {"body", "busy"}}},
      // The connection closes before the announced length: the origin did
      // not deliver, which says nothing about its manifest.
      {"manifest cut short", {{"body", manifest(version, primary_url(), signature).dump()}, {"short_by", 10}}},
  };
  for (const auto& [what, route] : primaries) {
    // The table is rebuilt for each row, so the route of one row cannot leak into the next.
    Json routes = serving_routes();
    routes["primary"][primary_manifest_path()] = route;
    origins.set_routes(routes);
    auto r = check();
    // An ASSERT leaves the whole test, so later rows do not run after it fails; the label in
    // `what` tells which row it was.
    ASSERT_TRUE(r.ok()) << what;
    ASSERT_TRUE(r->has_value()) << what;
    EXPECT_EQ((*r)->selected_origin, UpdateOrigin::Github) << what;
    EXPECT_EQ((*r)->fallback_reason, FallbackReason::PrimaryUnavailable) << what;
  }
}

TEST_F(UpdateCheck, AManifestRequestLetsGoOfItsStreamBeforeDestroyingIt) {
  // A close on another thread may be about to wake the stream; the hook is
  // what tells it the stream is gone, so it must run while the stream lives.
  Json routes = serving_routes();
  routes["primary"]["/slow.json"] = {{"stall", true}};
  origins.set_routes(routes);
  station::platform::HttpsSettings settings;
  settings.ca_file = t.env.ca_file;
  // Only the stalled path runs into this limit; without a limit that request would have nothing to
  // end it.
  settings.total_timeout = kStallLimit;
  // The three paths end in different ways: a complete answer, a timeout, and a path without a
  // route. The close hook has to run once in each case.
  for (const std::string& path : {primary_manifest_path(), std::string("/slow.json"), std::string("/missing")}) {
    station::platform::HttpStream* opened = nullptr;
    int closes = 0;
    auto response = station::platform::https_get(
        origins.primary_base() + path, settings, 1 << 20, {}, [&](auto& s) { opened = &s; },
        [&](auto& s) {
          ++closes;
          EXPECT_EQ(&s, opened) << path;
          // Waking the stream inside the hook touches the object itself, so a hook that ran after
          // destruction would be using a dead stream.
          s.wake();
        });
    // If the open hook had not run, the address comparison in the close hook would prove little,
    // so the opening is checked separately.
    EXPECT_NE(opened, nullptr) << path;
    EXPECT_EQ(closes, 1) << path;
  }
}

TEST_F(UpdateCheck, UnreadablePrimaryManifestsFallBackWithTheMetadataReason) {
  // These bodies arrive whole with a normal answer, so the reason must be PrimaryMetadataInvalid
  // and not PrimaryUnavailable. The rows fail at different depths: no entry for the target, no
  // JSON at all, and a version with only two parts.
  const std::vector<std::pair<const char*, Json>> primaries = {
      {"no target", {{"body", Json{{"version", version}, {"pub_date", "2026-01-01T00:00:00Z"}, {"platforms", Json::object()}}.dump()}}},
      {"not JSON", {{"body", "<html>maintenance</html>"}}},
      // A version that is not semantic is the origin's fault, like any other
      // unreadable manifest.
      {"version not semver", {{"body", manifest("2.2", primary_url(), signature).dump()}}},
  };
  for (const auto& [what, route] : primaries) {
    Json routes = serving_routes();
    routes["primary"][primary_manifest_path()] = route;
    origins.set_routes(routes);
    auto r = check();
    ASSERT_TRUE(r.ok()) << what;
    ASSERT_TRUE(r->has_value()) << what;
    EXPECT_EQ((*r)->selected_origin, UpdateOrigin::Github) << what;
    EXPECT_EQ((*r)->fallback_reason, FallbackReason::PrimaryMetadataInvalid) << what;
  }
}

TEST_F(UpdateCheck, BothOriginsUnavailableIsRetryable) {
  Json routes = Json::object();
  routes["primary"][primary_manifest_path()] = {{"status", 503}, {"body", "busy"}};
  routes["secondary"][secondary_manifest_path()] = {{"status", 404}, {"body", "gone"}};
  origins.set_routes(routes);
  auto r = check();
  EXPECT_EQ(error_of(r), Code::OriginsUnavailable);
  EXPECT_TRUE(station::updater::to_json(r.error())["retryable"].get<bool>());
  // One request for each origin: neither the 503 nor the 404 is retried within the same check.
  EXPECT_EQ(origins.requests().size(), 2u);
}

TEST_F(UpdateCheck, AnUntrustedCertificateIsAnUnreachableOrigin) {
  // Without the test CA the system trust store refuses the loopback servers.
  origins.set_routes(serving_routes());
  t.env.ca_file.clear();
  EXPECT_EQ(error_of(check()), Code::OriginsUnavailable);
  // The TLS handshake fails before an HTTP request is sent, so the log stays empty although both
  // servers are running.
  EXPECT_TRUE(origins.requests().empty());
}

TEST_F(UpdateCheck, PolicyRefusalsOnThePrimaryDoNotAskTheSecondary) {
  // The test clock stands at 2026-01-02T00:00:00Z, so a date of 00:05:01 is 301 seconds ahead, one
  // second past the allowed 300.
  const std::vector<std::pair<const char*, Json>> offers = {
      {"lower version", manifest("2.0.9", primary_url(), signature)},
      {"beta on stable", manifest("2.2.0-beta.1", primary_url(), signature)},
      {"build metadata", manifest("2.2.0+7", primary_url(), signature)},
      {"dated beyond now+300 s", manifest(version, primary_url(), signature, "2026-01-02T00:05:01Z")},
      {"URL with a trailing slash", manifest(version, primary_url() + "/", signature)},
      {"URL of the other origin", manifest(version, secondary_url(), signature)},
  };
  for (const auto& [what, m] : offers) {
    Json routes = serving_routes();
    routes["primary"][primary_manifest_path()] = {{"body", m.dump()}};
    origins.set_routes(routes);
    EXPECT_EQ(error_of(check()), Code::PolicyDenied) << what;
  }
  // The log is not cleared between rows, so this single pass after the loop covers the requests of
  // all offers.
  for (const auto& line : origins.requests()) EXPECT_TRUE(line.starts_with("primary ")) << line;
}

TEST_F(UpdateCheck, ConfigurationRefusalsComeBeforeAnyRequest) {
  origins.set_routes(serving_routes());
  std::vector<std::function<void(station::AppConfig&)>> edits = {
      [](auto& c) { std::swap(c.updater.endpoints[0], c.updater.endpoints[1]); },
      [](auto& c) { c.updater.dangerous_accept_invalid_certs = true; },
      [](auto& c) { c.updater.endpoints.pop_back(); },
  };
  const station::AppConfig good = config;
  for (auto& edit : edits) {
    // Starting again from the good copy means each refusal is caused by one edit alone, not by
    // edits piled up from earlier rows.
    config = good;
    edit(config);
    EXPECT_EQ(error_of(check()), Code::PolicyDenied);
  }
  EXPECT_TRUE(origins.requests().empty());
}

TEST_F(UpdateCheck, RedirectsToPlainHttpOrInALoopAreRefused) {
  Json routes = serving_routes();
  routes["primary"][primary_manifest_path()] = {
      {"status", 302}, {"headers", {{"Location", "http://127.0.0.1:9/latest.json"}}}};
  origins.set_routes(routes);
  EXPECT_EQ(error_of(check()), Code::PolicyDenied);

  // The manifest path leads to /loop, and /loop leads to itself, so only a limit on redirects can
  // end this check.
  routes["primary"][primary_manifest_path()] = {
      {"status", 302}, {"headers", {{"Location", origins.primary_base() + "/loop"}}}};
  routes["primary"]["/loop"] = {{"status", 302}, {"headers", {{"Location", origins.primary_base() + "/loop"}}}};
  origins.set_routes(routes);
  EXPECT_EQ(error_of(check()), Code::PolicyDenied);
  // Followed a few times, then given up.
  auto requests = origins.requests();
  // The manifest request is answered with the first redirect, which leads to the first GET of
  // /loop. Four more redirects give five GETs, and the redirect in the fifth answer is not
  // followed.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "primary GET /loop"), 5);
  EXPECT_FALSE(asked("secondary GET " + secondary_manifest_path()));
}

TEST_F(UpdateCheck, RedirectsWithinHttpsAreFollowed) {
  Json routes = serving_routes();
  routes["primary"][primary_manifest_path()] = {
      {"status", 302}, {"headers", {{"Location", origins.primary_base() + "/moved.json"}}}};
  routes["primary"]["/moved.json"] = manifest_route(primary_url());
  origins.set_routes(routes);
  auto r = check();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->has_value());
}

TEST_F(UpdateCheck, ASupersededCheckAnswersSupersededEvenWithoutAnUpdate) {
  Json routes = serving_routes();
  routes["primary"][primary_manifest_path()] = {{"status", 204}, {"no_length", true}};
  origins.set_routes(routes);
  // A newer check begins while this one asks for the manifest.
  t.env.new_candidate_id = [this] {
    (void)state.begin_update_check();
    return std::string("id-of-the-older-check");
  };
  // A 204 alone would be a success without an update, as an earlier test shows. The error
  // therefore proves that being superseded takes precedence over that answer.
  EXPECT_EQ(error_of(check()), Code::CheckSuperseded);
}

TEST_F(UpdateCheck, ACheckDropsTheCandidateOfThePreviousOne) {
  origins.set_routes(serving_routes());
  ASSERT_TRUE(check().ok());
  ASSERT_TRUE(state.has_pending_candidate());
  Json routes = Json::object();
  origins.set_routes(routes);  // both origins now answer 404
  EXPECT_EQ(error_of(check()), Code::OriginsUnavailable);
  // The second check found nothing to store and failed, yet the first candidate is gone: a failed
  // check does not leave the old offer installable.
  EXPECT_FALSE(state.has_pending_candidate());
}

}  // namespace
}  // namespace updater_test
