// The updater state and the wire forms the interface checks value by value.
#include <gtest/gtest.h>

#include <thread>

#include "core/updater/update_types.hpp"
#include "core/updater/updater_state.hpp"

using namespace station::updater;
using station::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Fills only what these tests look at. The stored time is passed in, so expiry can be tested
// without waiting.
PendingUpdateCandidate candidate(const std::string& id, MonoTime stored_at) {
  PendingUpdateCandidate c;
  c.release.version = "2.2.0";
  c.candidate_id = id;
  c.stored_at = stored_at;
  return c;
}

StationUpdateErrorCode code_of(const auto& result) { return result.error().code; }

}  // namespace

// Casts each index to the enum, so the table position pins the numeric order as well as the text:
// index 0 must be origins-unavailable, the one code here that a caller may retry. Inserting a code
// in the middle shifts the rest and fails here.
TEST(UpdateWire, ErrorCodesKeepTheirOrderTextAndRetryableFlag) {
  const std::vector<std::pair<std::string, bool>> expected = {
      {"origins-unavailable", true}, {"origin-mismatch", false},  {"integrity-failed", false},
      {"policy-denied", false},      {"check-superseded", false}, {"candidate-invalid", false},
      {"candidate-expired", false},  {"installation-failed", false}, {"internal", false}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    Json j = to_json(StationUpdateError{static_cast<StationUpdateErrorCode>(i)});
    EXPECT_EQ(j, (Json{{"code", expected[i].first}, {"retryable", expected[i].second}})) << i;
  }
}

TEST(UpdateWire, ProgressMessagesAndCandidateHaveTheirExactForms) {
  // An unknown length is sent as an explicit null; the key itself is still there.
  EXPECT_EQ(progress_started(std::nullopt), (Json{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
  EXPECT_EQ(progress_started(1048576), (Json{{"event", "Started"}, {"data", {{"contentLength", 1048576}}}}));
  EXPECT_EQ(progress_chunk(16384), (Json{{"event", "Progress"}, {"data", {{"chunkLength", 16384}}}}));
  EXPECT_EQ(progress_fallback(UpdateOrigin::Yandex, UpdateOrigin::Github, FallbackKind::Timeout),
            (Json{{"event", "Fallback"}, {"data", {{"from", "yandex"}, {"to", "github"}, {"reason", "timeout"}}}}));
  Json finished = progress_finished();
  EXPECT_EQ(finished, (Json{{"event", "Finished"}}));
  EXPECT_FALSE(finished.contains("data"));

  UpdateCandidate c{"id-1", "2.1.0", "2.2.0", "2026-01-01T00:00:00Z", UpdateOrigin::Yandex, std::nullopt};
  Json j = to_json(c);
  // Six keys even without a fallback: the missing reason is written as null and not left out.
  EXPECT_EQ(j.size(), 6u);
  EXPECT_TRUE(j["fallbackReason"].is_null());
  EXPECT_EQ(j["selectedOrigin"], "yandex");
  c.selected_origin = UpdateOrigin::Github;
  c.fallback_reason = FallbackReason::PrimaryMetadataInvalid;
  j = to_json(c);
  EXPECT_EQ(j["selectedOrigin"], "github");
  EXPECT_EQ(j["fallbackReason"], "primary-metadata-invalid");
  EXPECT_EQ(j["publishedAt"], "2026-01-01T00:00:00Z");
}

TEST(UpdateWire, RequestReaderTakesAnObjectOrAOneElementArray) {
  // An empty id here means the reader must refuse the request, while an empty string means it must
  // accept it and pass the text on.
  struct Case {
    const char* json;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"candidateId":"abc"})", "abc"},
      {R"({"candidateId":"abc","other":1})", "abc"},
      {R"(["abc"])", "abc"},
      {R"({"candidateId":""})", ""},  // the length rule belongs to the state
      {R"(["abc","def"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"candidateId":7})", std::nullopt},
      {R"("abc")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_candidate_request(Json::parse(c.json));
    EXPECT_EQ(r.ok(), c.id.has_value()) << c.json;
    // The line above already demands that success matches the expectation, so the texts are
    // compared only when both sides have one.
    if (r && c.id) {
      EXPECT_EQ(*r, *c.id) << c.json;
    }
  }
}

TEST(UpdaterState, CandidateLivesExactlyNineHundredSeconds) {
  // Starts at 5000 seconds so that the reading 3000 seconds earlier, used in the last block, is
  // still a positive time.
  const MonoTime t0 = seconds(5000);
  {
    StationUpdaterState s;
    auto g = s.begin_update_check();
    ASSERT_TRUE(g.ok());
    ASSERT_TRUE(s.store_pending_candidate(*g, candidate("c1", t0)).ok());
    // The limit itself still counts as alive: stored at 5000 s, the candidate can be taken at 5900
    // s, and one millisecond later it has expired.
    auto taken = s.take_pending_candidate("c1", t0 + seconds(900));
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(taken->release.version, "2.2.0");
    // Taken once only.
    EXPECT_EQ(code_of(s.take_pending_candidate("c1", t0 + seconds(900))), StationUpdateErrorCode::CandidateInvalid);
  }
  {
    StationUpdaterState s;
    auto g = s.begin_update_check();
    ASSERT_TRUE(s.store_pending_candidate(*g, candidate("c1", t0)).ok());
    // Expiry wins over a wrong id, and the stale candidate is gone.
    EXPECT_EQ(code_of(s.take_pending_candidate("wrong", t0 + seconds(900) + milliseconds(1))),
              StationUpdateErrorCode::CandidateExpired);
    EXPECT_FALSE(s.has_pending_candidate());
    // Even the right id at a fresh time finds nothing, because the expired attempt removed the
    // candidate.
    EXPECT_EQ(code_of(s.take_pending_candidate("c1", t0)), StationUpdateErrorCode::CandidateInvalid);
  }
  {
    // A clock reading before the stored time counts as no time at all.
    StationUpdaterState s;
    auto g = s.begin_update_check();
    ASSERT_TRUE(s.store_pending_candidate(*g, candidate("c1", t0)).ok());
    // Taken at 2000 s though stored at 5000 s: the age is held at zero instead of turning negative
    // or wrapping round to a huge one.
    EXPECT_TRUE(s.take_pending_candidate("c1", t0 - seconds(3000)).ok());
  }
}

TEST(UpdaterState, IdLengthAndMismatchLeaveTheCandidate) {
  StationUpdaterState s;
  auto g = s.begin_update_check();
  ASSERT_TRUE(s.store_pending_candidate(*g, candidate("c1", MonoTime{0})).ok());
  // The two sides of the length limit: 128 characters are accepted as an id and 129 are refused.
  const std::string longest(128, 'x'), too_long(129, 'x');
  // Empty, too long and merely different ids all get the same code, and none of them uses up the
  // candidate.
  for (const std::string& id : {std::string(), too_long, std::string("c2")})
    EXPECT_EQ(code_of(s.take_pending_candidate(id, MonoTime{0})), StationUpdateErrorCode::CandidateInvalid);
  EXPECT_TRUE(s.has_pending_candidate());
  EXPECT_EQ(code_of(s.open_install_session(too_long)), StationUpdateErrorCode::CandidateInvalid);
  EXPECT_EQ(code_of(s.close_candidate(too_long)), StationUpdateErrorCode::CandidateInvalid);
  // Opening a session checks the length but does not compare the id with the pending candidate,
  // which is c1 here. The returned guard is a temporary, so the session ends with this statement.
  EXPECT_TRUE(s.open_install_session(longest).ok());
  EXPECT_TRUE(s.has_pending_candidate());
}

TEST(UpdaterState, ANewerCheckSupersedesAndDropsThePendingCandidate) {
  StationUpdaterState s;
  auto first = s.begin_update_check();
  ASSERT_TRUE(s.store_pending_candidate(*first, candidate("c1", MonoTime{0})).ok());
  // Beginning a check drops the old candidate at once, before the new check has found anything to
  // store.
  auto second = s.begin_update_check();
  EXPECT_FALSE(s.has_pending_candidate());
  EXPECT_EQ(code_of(s.is_current_check(*first)), StationUpdateErrorCode::CheckSuperseded);
  // A slow older check may still finish after the newer one began; its ticket is stale, so its
  // result must not become the pending candidate.
  EXPECT_EQ(code_of(s.store_pending_candidate(*first, candidate("old", MonoTime{0}))),
            StationUpdateErrorCode::CheckSuperseded);
  EXPECT_FALSE(s.has_pending_candidate());
  EXPECT_TRUE(s.is_current_check(*second).ok());
  ASSERT_TRUE(s.store_pending_candidate(*second, candidate("c2", MonoTime{0})).ok());
  EXPECT_TRUE(s.take_pending_candidate("c2", MonoTime{0}).ok());
}

TEST(UpdaterState, OneSessionAtATimeAndDroppingTheGuardClosesIt) {
  StationUpdaterState s;
  {
    auto a = s.open_install_session("a");
    ASSERT_TRUE(a.ok());
    // A second session is refused with the same code as a bad id, even though its id is valid.
    EXPECT_EQ(code_of(s.open_install_session("b")), StationUpdateErrorCode::CandidateInvalid);
    EXPECT_TRUE(s.has_install_session());
  }
  EXPECT_FALSE(s.has_install_session());
  EXPECT_TRUE(s.open_install_session("b").ok());
}

TEST(UpdaterState, CloseCancelsTheMatchingSessionAndDropsTheMatchingCandidate) {
  StationUpdaterState s;
  auto g = s.begin_update_check();
  ASSERT_TRUE(s.store_pending_candidate(*g, candidate("c1", MonoTime{0})).ok());
  // Closing an id that nobody holds succeeds and changes nothing, so a caller may close without
  // first asking what is open.
  EXPECT_TRUE(s.close_candidate("unknown").ok());
  EXPECT_TRUE(s.has_pending_candidate());
  EXPECT_TRUE(s.close_candidate("c1").ok());
  EXPECT_FALSE(s.has_pending_candidate());

  auto session = s.open_install_session("c1");
  ASSERT_TRUE(session.ok());
  int woken = 0;
  // The callback counts how often the session's signal wakes its waiters.
  session->signal().add_waker([&] { ++woken; });
  EXPECT_TRUE(s.close_candidate("other").ok());
  EXPECT_EQ(session->signal().value(), UpdateCancelSignal::kOpen);
  EXPECT_TRUE(s.close_candidate("c1").ok());
  // Closing twice also succeeds; the second call finds the cancel already requested.
  EXPECT_TRUE(s.close_candidate("c1").ok());
  EXPECT_EQ(session->signal().value(), UpdateCancelSignal::kCancelRequested);
  EXPECT_EQ(woken, 1);  // only the call that changed the byte wakes
  // Once a cancel has been taken, the commit must lose.
  EXPECT_FALSE(session->signal().commit());
}

// Both threads try to move a fresh signal out of its open value. Repeating the round fifty times
// gives the two different orders a chance to occur.
TEST(UpdaterState, CommitAndCancelRaceToExactlyOneOutcome) {
  for (int round = 0; round < 50; ++round) {
    UpdateCancelSignal signal;
    bool committed = false, cancelled = false;
    std::thread a([&] { committed = signal.commit(); });
    std::thread b([&] { cancelled = signal.request_cancel(); });
    a.join();
    b.join();
    // For two booleans, unequal means exactly one is true: neither both winning nor both losing is
    // accepted.
    EXPECT_NE(committed, cancelled);
    EXPECT_EQ(signal.value(), committed ? UpdateCancelSignal::kCommitted : UpdateCancelSignal::kCancelRequested);
  }
}

TEST(UpdaterState, AWakerAddedAfterTheCancelRunsAtOnce) {
  UpdateCancelSignal signal;
  ASSERT_TRUE(signal.request_cancel());
  int woken = 0;
  // The callback runs inside add_waker, so a waiter that registers too late is not left asleep.
  // The id it returns can still be removed afterwards.
  auto id = signal.add_waker([&] { ++woken; });
  EXPECT_EQ(woken, 1);
  signal.remove_waker(id);
}
