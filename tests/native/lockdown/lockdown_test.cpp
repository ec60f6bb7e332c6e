// Lockdown steps, rollback and error collection over a recording window.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/app/station.hpp"
#include "core/commands/dispatcher.hpp"
#include "core/lockdown/lockdown.hpp"

namespace station {
namespace {

using Calls = std::vector<std::string>;

// Records every operation by name; an operation listed in `failing` answers
// its text instead.
class RecordingWindow final : public WindowOps {
 public:
  // Holds attempts in the order they were made, failed ones included, so a test can compare the
  // whole sequence at once.
  Calls calls;
  // Keys are the recorded names with their on or off part, so "on top off" can fail during a
  // rollback while "on top on" still works on the way in.
  std::map<std::string, std::string> failing;
  std::optional<int> monitor = 1;
  // The left edge is at 1920 and not at 0, so covering the wrong place, such as the origin, would
  // change the recorded cover text.
  std::optional<MonitorRect> bounds = MonitorRect{1920, 0, 1280, 1024};
  bool cover_ok = true;

  Status<> set_decorations(bool on) override { return op(on ? "decorations on" : "decorations off"); }
  Status<> set_skip_taskbar(bool on) override { return op(on ? "skip taskbar on" : "skip taskbar off"); }
  Status<> set_always_on_top(bool on) override { return op(on ? "on top on" : "on top off"); }
  Status<> set_fullscreen(bool on) override { return op(on ? "full screen on" : "full screen off"); }
  Status<> set_focus() override { return op("focus"); }
  Result<std::uint64_t> native_handle() override {
    if (auto s = op("handle"); !s) return fail(s.error());
    return std::uint64_t{0x2a00007};
  }
  std::optional<int> monitor_of_window() override {
    // This query and the two below do not go through op, so an entry in `failing` has no effect on
    // them; tests make them fail by emptying monitor or bounds or by clearing cover_ok.
    calls.push_back("monitor");
    return monitor;
  }
  std::optional<MonitorRect> monitor_bounds(int m) override {
    calls.push_back("bounds " + std::to_string(m));
    return bounds;
  }
  bool cover(int m, const MonitorRect& r) override {
    calls.push_back("cover " + std::to_string(m) + " " + std::to_string(r.x) + "," + std::to_string(r.y) + " " +
                    std::to_string(r.width) + "x" + std::to_string(r.height));
    return cover_ok;
  }

 private:
  // The name is recorded before the failure is looked up, so a refused step still appears in calls
  // as the last thing tried.
  Status<> op(const std::string& name) {
    calls.push_back(name);
    if (auto it = failing.find(name); it != failing.end()) return fail(it->second);
    return ok_status();
  }
};

const Calls kEnterSteps = {"decorations off", "skip taskbar on", "on top on", "full screen on"};
// What follows the four window steps when all goes well. Each step needs the one before it: the
// monitor number goes into the bounds query, and the bounds go into the cover.
const Calls kCoverSteps = {"handle", "monitor", "bounds 1", "cover 1 1920,0 1280x1024", "focus"};
// The enter steps undone in reverse order, from full screen back to decorations.
const Calls kRollback = {"full screen off", "on top off", "skip taskbar off", "decorations on"};
// A normal exit undoes the same four settings in another order than the rollback, with full screen
// last, so the two lists cannot stand in for each other.
const Calls kExit = {"skip taskbar off", "on top off", "decorations on", "full screen off"};

Calls concat(std::initializer_list<Calls> parts) {
  Calls out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Lockdown, EnterAppliesEveryStepAndSetsTheFlagLast) {
  RecordingWindow w;
  LockdownState state;
  ASSERT_TRUE(enter_lockdown(&w, state).ok());
  // Comparing the full list checks the order and also that a successful entry runs no rollback
  // step.
  EXPECT_EQ(w.calls, concat({kEnterSteps, kCoverSteps}));
  EXPECT_TRUE(state.active());
}

TEST(Lockdown, FailingWindowStepStopsWithoutRollbackAndKeepsTheFlag) {
  for (std::size_t i = 0; i < kEnterSteps.size(); ++i) {
    SCOPED_TRACE(kEnterSteps[i]);
    RecordingWindow w;
    w.failing[kEnterSteps[i]] = "shell refused " + kEnterSteps[i];
    LockdownState state;
    state.set(true);  // entering a second time: a failure must not clear it
    auto r = enter_lockdown(&w, state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "shell refused " + kEnterSteps[i]);
    // Everything up to and including the refused step: for i = 2 that is three calls, ending with
    // "on top on". Any cover or rollback call after it would make the lists differ.
    EXPECT_EQ(w.calls, Calls(kEnterSteps.begin(), kEnterSteps.begin() + i + 1));
    EXPECT_TRUE(state.active());
  }
}

TEST(Lockdown, CoverFailureRollsBackToWindowed) {
  struct Case {
    const char* name;
    std::function<void(RecordingWindow&)> arrange;
    std::string error;
    std::size_t cover_calls;  // how many of the cover steps ran
  };
  // The count includes the step that fails. With no bounds, three cover steps ran (handle,
  // monitor, bounds), so the full record is 4 + 3 + 4 = 11 calls.
  const Case cases[] = {
      {"no handle", [](RecordingWindow& w) { w.failing["handle"] = "the main window is not an X11 window"; },
       "the main window is not an X11 window", 1},
      {"no monitor", [](RecordingWindow& w) { w.monitor.reset(); }, "No monitor for main window", 2},
      {"no bounds", [](RecordingWindow& w) { w.bounds.reset(); }, "Could not read main-window monitor bounds", 3},
      {"cover refused", [](RecordingWindow& w) { w.cover_ok = false; }, "Could not cover the main-window monitor", 4},
      {"focus refused", [](RecordingWindow& w) { w.failing["focus"] = "focus lost"; }, "focus lost", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWindow w;
    c.arrange(w);
    LockdownState state;
    // The flag starts out set, so finding it cleared afterwards proves that the rollback cleared
    // it. A refused window step, in the test above, leaves it alone.
    state.set(true);
    auto r = enter_lockdown(&w, state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(w.calls, concat({kEnterSteps, Calls(kCoverSteps.begin(), kCoverSteps.begin() + c.cover_calls), kRollback}));
    EXPECT_FALSE(state.active());
  }
}

TEST(Lockdown, RollbackGoesOnAfterFailuresAndNamesThemInOrder) {
  RecordingWindow w;
  w.bounds.reset();
  w.failing["on top off"] = "keep-above stuck";
  w.failing["decorations on"] = "no frame";
  LockdownState state;
  auto r = enter_lockdown(&w, state);
  ASSERT_FALSE(r.ok());
  // The first error leads, and the rollback failures follow in the order of the steps. The map
  // would sort "decorations on" before "on top off", so the text also shows that the order comes
  // from the rollback itself.
  EXPECT_EQ(r.error(),
            "Could not read main-window monitor bounds; lockdown rollback also failed: keep-above stuck; no frame");
  // All four rollback steps are tried although the second and the fourth fail; stopping early
  // would leave the window further from its normal state.
  EXPECT_EQ(Calls(w.calls.end() - 4, w.calls.end()), kRollback);
  EXPECT_FALSE(state.active());
}

TEST(Lockdown, ExitTriesEveryStepCollectsFailuresAndClearsTheFlag) {
  struct Case {
    std::map<std::string, std::string> failing;
    const char* error;  // nullptr: success
  };
  // Failures are joined with "; " in the order of kExit. In the third case the map sorts "full
  // screen off" first, but the skip taskbar step runs first, which gives "a; b".
  const Case cases[] = {
      {{}, nullptr},
      {{{"on top off", "a"}}, "a"},
      {{{"skip taskbar off", "a"}, {"full screen off", "b"}}, "a; b"},
      {{{"skip taskbar off", "a"}, {"on top off", "b"}, {"decorations on", "c"}, {"full screen off", "d"}}, "a; b; c; d"},
  };
  for (const auto& c : cases) {
    RecordingWindow w;
    w.failing = c.failing;
    LockdownState state;
    state.set(true);
    auto r = exit_lockdown(&w, state);
    EXPECT_EQ(w.calls, kExit);
    // Holds in every case, even when all four steps failed: leaving always ends with the flag
    // cleared, and the error only reports what went wrong.
    EXPECT_FALSE(state.active());
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.ok());
    }
  }
}

// The station starts without a window, so a test that needs one has to call set_window itself. The
// commands take no arguments.
class LockdownCommands : public ::testing::Test {
 protected:
  Reply call(const std::string& command) {
    Reply reply = Reply::failure("no answer");
    Invocation inv{command, *parse_json_checked("{}"), [&](Reply r) { reply = std::move(r); }};
    EXPECT_TRUE(dispatch_command(std::move(inv), station_, table_));
    return reply;
  }
  NullEventSink events_;
  Station station_{AppConfig{}, StationPaths{}, events_, 1, 1};
  CommandTable table_ = build_command_table();
};

TEST_F(LockdownCommands, WithoutMainWindowBothAnswerNoMainWindowAndKeepTheFlag) {
  // Set beforehand so that a change would show: without a window neither command has done
  // anything, and exit in particular must not clear the flag.
  station_.lockdown().set(true);
  for (const char* command : {"enter_lockdown", "exit_lockdown"}) {
    Reply r = call(command);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "No main window") << command;
    EXPECT_TRUE(station_.lockdown().active()) << command;
  }
}

TEST_F(LockdownCommands, EnterThenExitOnTheStationWindow) {
  RecordingWindow w;
  station_.set_window(&w);
  Reply first_exit = call("exit_lockdown");  // windowed already: still null
  EXPECT_TRUE(first_exit.ok && first_exit.value.is_null());
  Reply enter = call("enter_lockdown");
  EXPECT_TRUE(enter.ok && enter.value.is_null()) << enter.value.dump();
  EXPECT_TRUE(station_.lockdown().active());
  Reply exit = call("exit_lockdown");
  EXPECT_TRUE(exit.ok && exit.value.is_null());
  EXPECT_FALSE(station_.lockdown().active());

  // Uses the same window after a full round trip, so only the lost bounds can make this entry
  // fail. The command passes on the plain error text, and the rollback leaves the flag cleared.
  w.bounds.reset();
  Reply refused = call("enter_lockdown");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Could not read main-window monitor bounds");
  EXPECT_FALSE(station_.lockdown().active());
}

}  // namespace
}  // namespace station
