// The page's answer envelope and the order of what reaches the page: events
// and channel messages from native threads leave first-in-first-out, and an
// answer names how many messages each of its channels had been sent.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "bridge/router.hpp"
#include "core/app/station.hpp"
#include "support/test_front.hpp"

namespace station::bridge {
namespace {

using LoopFront = station::testing::TestFront;

// The members must stay in this order: the hub is built from the front, the station from the hub,
// and the router from all three.
class AnswerEnvelope : public ::testing::Test {
 protected:
  LoopFront front;
  EventHub hub{front, "main"};
  Station station{*build_app_config(), StationPaths{"/nonexistent"}, hub, 1, 1};
  Router router{station, front, hub};

  // The envelope is also appended to front.page, where the hub's messages land, so a test can
  // compare the order of both. Delivery happens in drain(); if no answer has come by then, the
  // expectation fails and a null value is returned.
  Json answer(const std::string& command, const std::string& body) {
    std::optional<Json> out;
    router.answer({"main", true}, command, body, [&](const Json& e) {
      out = e;
      front.page.push_back(Json{{"answer", e}});
    });
    front.drain();
    EXPECT_TRUE(out.has_value()) << command;
    return out.value_or(Json());
  }
};

TEST_F(AnswerEnvelope, CarriesTheValueOrTheError) {
  EXPECT_EQ(answer("plugin:app|version", "{}"), (Json{{"ok", true}, {"value", "2.1.0"}}));
  EXPECT_EQ(answer("hello", "{}"), (Json{{"ok", false}, {"error", "command hello is missing required key name"}}));
  Json malformed = answer("hello", "{\"name\":");
  EXPECT_EQ(malformed["ok"], false);
  EXPECT_TRUE(malformed["error"].is_string());
}

TEST_F(AnswerEnvelope, CountsTheMessagesEachChannelWasSentBeforeTheAnswer) {
  // A shell command that reports progress from a thread of its own and
  // answers when done, as long-running commands do.
  std::vector<std::thread> threads;
  router.add_plugin("sql", [&](std::string_view, const ParsedJson& args, Responder respond) {
    // A channel is an object with the key "$channel" and may sit below the top level of the
    // arguments: 11 is in a direct member, 12 inside a list.
    auto first = args.value["progress"]["$channel"].get<std::uint64_t>();
    auto second = args.value["nested"][0]["$channel"].get<std::uint64_t>();
    // The ids and the responder are copied because the handler can return while the thread is
    // still running. The hub is used by reference, which holds because the test joins the thread
    // before the fixture goes away.
    threads.emplace_back([&, first, second, respond] {
      for (int i = 0; i < 3; ++i) hub.channel_send(first, Json{{"step", i}});
      hub.channel_send(second, "only");
      respond(Reply::success("done"));
    });
  });
  std::optional<Json> out;
  router.answer({"main", true}, "plugin:sql|execute", R"({"progress":{"$channel":11},"nested":[{"$channel":12}]})",
                [&](const Json& e) {
                  out = e;
                  front.page.push_back(Json{{"answer", e}});
                });
  // Joining first means that the sends are all queued before drain() delivers them, so the page is
  // complete when it is compared.
  for (auto& t : threads) t.join();
  front.drain();
  ASSERT_TRUE(out);
  // The counts are keyed by the channel id as text: three steps on 11 and one message on 12.
  EXPECT_EQ(*out, (Json{{"ok", true}, {"value", "done"}, {"channels", {{"11", 3}, {"12", 1}}}}));
  const std::vector<Json> expected = {
      {{"channel", 11}, {"message", {{"step", 0}}}}, {{"channel", 11}, {"message", {{"step", 1}}}},
      {{"channel", 11}, {"message", {{"step", 2}}}}, {{"channel", 12}, {"message", "only"}},
      {{"answer", *out}},
  };
  EXPECT_EQ(front.page, expected);

  // Counts are cumulative per channel: a second call on the same channel
  // waits for all messages so far.
  hub.channel_send(11, "late");
  front.drain();
  // Three messages from the first call and the late one make 4. This call does not name channel
  // 12, so it is not listed.
  EXPECT_EQ(answer("plugin:app|version", R"({"c":{"$channel":11}})")["channels"], (Json{{"11", 4}}));
  // Something that only looks like a channel is not one.
  EXPECT_FALSE(answer("plugin:app|version", R"({"c":{"$channel":-1}})").contains("channels"));
  // Here the marker is a value and not a key; in the line above, its id is negative.
  EXPECT_FALSE(answer("plugin:app|version", R"({"c":"$channel"})").contains("channels"));
}

TEST_F(AnswerEnvelope, ARefusedCallIsNotWalkedAndADeepOneIsRefusedClearly) {
  const std::string deep = std::string(40000, '[') + R"({"$channel":1})" + std::string(40000, ']');
  std::optional<Json> out;
  // The router is called directly because answer() has a fixed caller. The same nested text is
  // sent again below from the accepted page, and only there does the depth error appear, so the
  // caller is checked first.
  router.answer({"main", false}, "hello", "{\"name\":" + deep + "}", [&](const Json& e) { out = e; });
  front.drain();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (Json{{"ok", false}, {"error", "call refused: it does not come from the station page"}}));
  Json trusted = answer("hello", "{\"name\":" + deep + "}");
  EXPECT_EQ(trusted["ok"], false);
  EXPECT_NE(trusted["error"].get<std::string>().find("nest deeper than 256 levels"), std::string::npos);
  // The innermost value is a channel object, but a call refused for its depth reports no channel
  // counts.
  EXPECT_FALSE(trusted.contains("channels"));
}

TEST_F(AnswerEnvelope, EventsFromNativeThreadsReachThePageInTheOrderSent) {
  std::optional<Json> listened = answer("plugin:event|listen", R"({"event":"station://scan","target":{"kind":"Any"},"handler":3})");
  ASSERT_EQ((*listened)["ok"], true);
  // The helper has put the listen answer on the page, and it would spoil the count of 800 below.
  front.page.clear();
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) hub.emit("station://scan", Json{{"thread", t}, {"n", i}});
    });
  for (auto& t : threads) t.join();
  front.drain();
  ASSERT_EQ(front.page.size(), static_cast<std::size_t>(kThreads * kEach));
  // The threads may interleave in any way, so the order is checked per thread: next[t] is the n
  // expected next from thread t, and a lost, repeated or swapped event breaks the match.
  std::vector<int> next(kThreads, 0);
  for (const auto& d : front.page) {
    ASSERT_EQ(d["handler"], 3);
    int t = d["event"]["payload"]["thread"];
    EXPECT_EQ(d["event"]["payload"]["n"], next[t]++) << "thread " << t;
  }
}

}  // namespace
}  // namespace station::bridge
