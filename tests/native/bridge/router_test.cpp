/*
 * Drives the router with a front whose main loop runs only when the test drains it, and checks
 * what comes back to the caller and what lands on the page. A call has to pass the caller and
 * grant checks before it reaches a shell command or the application dispatcher, and its answer
 * then waits in the main-loop queue. Events and channel messages go from the hub into that same
 * queue, so one drain delivers them in the order they were made. The fixture builds front, hub,
 * station and router in that order, fresh for each test.
 */
#include "bridge/router.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "core/app/station.hpp"
#include "support/test_front.hpp"

namespace station::bridge {
namespace {

using station::testing::TestFront;

class RouterTest : public ::testing::Test {
 protected:
  TestFront front;
  EventHub hub{front, "main"};
  Station station{*build_app_config(), StationPaths{"/nonexistent"}, hub, 1, 1};
  Router router{station, front, hub};

  // The reply is only returned and not put on front.page, so the page holds just events and
  // channel messages unless a test adds to it.
  Reply call(const std::string& command, const std::string& body, Caller caller = {"main", true}) {
    std::optional<Reply> out;
    router.call(caller, command, body, [&](Reply r) { out = std::move(r); });
    EXPECT_FALSE(out.has_value()) << "answers go through the main loop";
    front.drain();
    EXPECT_TRUE(out.has_value()) << command;
    return out.value_or(Reply::failure("no answer"));
  }
};

TEST_F(RouterTest, ShellCommandsAreCheckedAgainstTheGrant) {
  struct Case {
    const char* command;
    Caller caller;
    bool ok;
    Json value;
  };
  // The texts tell a command outside the grant ("not allowed") from one that the grant lets
  // through but nothing handles ("not supported"). "hello" lacks its required name here, yet
  // window "settings" gets the grant error, so the grant is checked before the arguments.
  const Case cases[] = {
      {"plugin:app|version", {"main", true}, true, "2.1.0"},
      {"plugin:process|exit", {"main", true}, false, "plugin:process|exit not allowed on window \"main\""},
      {"plugin:updater|check", {"main", true}, false, "plugin:updater|check not allowed on window \"main\""},
      {"plugin:app|version", {"settings", true}, false, "plugin:app|version not allowed on window \"settings\""},
      {"plugin:menu|new", {"main", true}, false, "plugin:menu|new is not supported by this shell"},
      {"plugin:app|version", {"main", false}, false, "call refused: it does not come from the station page"},
      {"hello", {"settings", true}, false, "hello not allowed on window \"settings\""},
      {"Read_Config", {"main", true}, false, "command Read_Config not found"},
  };
  for (const auto& c : cases) {
    Reply r = call(c.command, "{}", c.caller);
    EXPECT_EQ(r.ok, c.ok) << c.command;
    EXPECT_EQ(r.value, c.value) << c.command;
  }
}

TEST_F(RouterTest, ApplicationCommandsReachTheDispatcher) {
  Reply r = call("hello", R"({"name":"abc"})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, "Hello, abc, from the Dorvane station core");
  Reply broken = call("hello", "{\"name\":");
  EXPECT_FALSE(broken.ok);
}

TEST_F(RouterTest, EventsReachListenersInOrderAndStopAfterUnlisten) {
  Reply id = call("plugin:event|listen", R"({"event":"station://scan","target":{"kind":"Any"},"handler":7})");
  ASSERT_TRUE(id.ok);
  call("plugin:event|listen", R"({"event":"station://scan","target":{"kind":"AnyLabel","label":"other"},"handler":8})");
  hub.emit("station://scan", "A");
  // This name begins with the one listened for, so it would reach handler 7 if names were matched
  // by prefix.
  hub.emit("station://scanner-status", Json{{"revision", 1}});
  hub.emit("station://scan", "B");
  front.drain();
  ASSERT_EQ(front.page.size(), 2u);  // handler 8 listens on another window; the status has no listener
  EXPECT_EQ(front.page[0]["event"]["payload"], "A");
  EXPECT_EQ(front.page[1]["event"]["payload"], "B");
  EXPECT_EQ(front.page[1]["handler"], 7);

  // Listening is ended with the id that listen returned, not with the handler number 7.
  std::string unlisten = R"({"event":"station://scan","eventId":)" + id.value.dump() + "}";
  EXPECT_TRUE(call("plugin:event|unlisten", unlisten).ok);
  front.page.clear();
  hub.emit("station://scan", "C");
  front.drain();
  EXPECT_TRUE(front.page.empty());
}

TEST_F(RouterTest, ListenRefusesBadEventNames) {
  Reply r = call("plugin:event|listen", R"({"event":"bad name","target":{"kind":"Any"},"handler":1})");
  EXPECT_FALSE(r.ok);
}

TEST_F(RouterTest, ChannelMessagesLeaveBeforeALaterAnswer) {
  // A task that sends on a channel and then answers: the page must see the
  // message first, because both go through the same main-loop queue.
  hub.open_channel(3);
  hub.channel_send(3, Json{{"event", "Started"}});
  std::optional<Reply> answer;
  // The helper would leave no mark on the page; the "answer" entry gives the reply a place in the
  // order.
  router.call({"main", true}, "hello", R"({"name":"x"})", [&](Reply r) {
    answer = r;
    front.page.push_back("answer");
  });
  front.drain();
  ASSERT_EQ(front.page.size(), 2u);
  EXPECT_EQ(front.page[0]["channel"], 3);
  EXPECT_EQ(front.page[1], "answer");
}

}  // namespace
}  // namespace station::bridge
