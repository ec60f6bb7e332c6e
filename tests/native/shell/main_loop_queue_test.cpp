// The hand-off to the main loop: answers given on the loop's own thread with
// nothing waiting run in place, everything else keeps its turn.
#include <gtest/gtest.h>
#include <glib.h>

#include <string>
#include <thread>

#include "shell/main_loop_queue.hpp"

namespace station::shell {
namespace {

// The test's thread plays the main loop: it owns the default context.
class MainLoopQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(g_main_context_acquire(g_main_context_default())); }
  void TearDown() override {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_context_release(g_main_context_default());
  }
  void run_until(const bool& done) {
    while (!done) g_main_context_iteration(nullptr, TRUE);
  }

  MainLoopQueue queue;
  std::string order;
};

TEST_F(MainLoopQueueTest, AnAnswerOnTheLoopWithNothingWaitingRunsInPlace) {
  queue.run_or_post([&] { order += "a"; });
  EXPECT_EQ(order, "a");
  queue.post([&] { order += "p"; });
  EXPECT_EQ(order, "a") << "a plain post never runs in place";
}

TEST_F(MainLoopQueueTest, AnAnswerWaitsBehindWhatWasPostedBeforeIt) {
  bool done = false;
  queue.post([&] { order += "1"; });
  queue.run_or_post([&] {
    order += "2";
    done = true;
  });
  EXPECT_EQ(order, "");
  run_until(done);
  EXPECT_EQ(order, "12");
}

TEST_F(MainLoopQueueTest, AnAnswerGivenWhileTheQueueRunsTakesItsTurnAfterIt) {
  bool done = false;
  queue.post([&] {
    order += "1";
    queue.run_or_post([&] {
      order += "3";
      done = true;
    });
  });
  queue.post([&] { order += "2"; });
  run_until(done);
  EXPECT_EQ(order, "123");
}

TEST_F(MainLoopQueueTest, AnAnswerFromAnotherThreadGoesThroughTheLoop) {
  bool done = false;
  std::thread::id ran_on;
  std::thread worker([&] {
    queue.run_or_post([&] {
      ran_on = std::this_thread::get_id();
      done = true;
    });
  });
  worker.join();
  EXPECT_FALSE(done);
  run_until(done);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace station::shell
