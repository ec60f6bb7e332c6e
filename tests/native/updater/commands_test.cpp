// The three update commands through the command surface, and the shell's
// process restart.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>

#include "bridge/event_hub.hpp"
#include "bridge/process_plugin.hpp"
#include "bridge/router.hpp"
#include "core/app/station.hpp"
#include "core/commands/dispatcher.hpp"
#include "scenario.hpp"

namespace updater_test {
namespace {

// Keeps channel messages in arrival order and ignores events. Since channel_send returns true each
// time, the sender is not told that its receiver has gone; LeavingPage below covers that case.
class RecordingSink final : public station::EventSink {
 public:
  void emit(std::string_view, Json) override {}
  bool channel_send(std::uint64_t channel, Json message) override {
    std::lock_guard lock(mutex);
    sent.emplace_back(channel, std::move(message));
    return true;
  }
  // Guards `sent`. Both are public, so a test that reads the messages has to take the lock itself.
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, Json>> sent;
};

class UpdateCommands : public ReleaseScenario {
 protected:
  RecordingSink sink;
  station::CommandTable table = station::build_command_table();

  // Turns the callback style of the dispatcher into a plain call: the reply fulfils a promise and
  // the caller blocks on its future. A command that does not reply would hang the test here, and a
  // second reply would make set_value throw.
  station::Reply call(station::Station& st, const std::string& command, const std::string& args) {
    auto parsed = station::parse_json_checked(args);
    EXPECT_TRUE(parsed.ok());
    std::promise<station::Reply> answer;
    // The callback refers to the local promise, which is valid only because this function does not
    // return before the answer has come.
    station::Invocation inv{command, *parsed, [&answer](station::Reply r) { answer.set_value(std::move(r)); }};
    EXPECT_TRUE(station::dispatch_command(std::move(inv), st, table));
    return answer.get_future().get();
  }
};

TEST_F(UpdateCommands, CheckThenInstallThroughTheCommandSurface) {
  build_package(100'000);
  origins.set_routes(serving_routes());
  station::Station st(config, {dir.path}, sink);
  // The environment is copied here, so later edits to t.env would not reach this station. Its
  // recording lambdas share their lists with `t` through shared pointers, so t.exits and t.started
  // still fill up.
  st.updater().set_environment(std::make_shared<const UpdaterEnv>(t.env));

  auto checked = call(st, "station_update_check", "{}");
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  ASSERT_TRUE(checked.value.is_object());
  const std::string id = checked.value["candidateId"];
  EXPECT_EQ(checked.value["selectedOrigin"], "yandex");

  auto installed = call(st, "station_update_download_and_install",
                        R"({"request":{"candidateId":")" + id + R"("},"progress":{"$channel":7}})");
  ASSERT_TRUE(installed.ok) << installed.value.dump();
  EXPECT_TRUE(installed.value.is_null());
  // The replaced exit_process only records its code, which is why the test program survives an
  // install that ends in an exit with 0.
  EXPECT_EQ(*t.exits, std::vector<int>{0});
  ASSERT_EQ(t.started->size(), 1u);
  // The installer is a real child process, so its success is read from its exit status, not just
  // from the fact that it started.
  EXPECT_EQ(wait_installer(t.started->front()), 0);

  std::lock_guard lock(sink.mutex);
  ASSERT_FALSE(sink.sent.empty());
  std::uint64_t total = 0;
  for (const auto& [channel, message] : sink.sent) {
    EXPECT_EQ(channel, 7u);
    if (message["event"] == "Progress") total += message["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sink.sent.front().second["event"], "Started");
  EXPECT_EQ(sink.sent.back().second["event"], "Finished");
  // The chunk lengths must add up to the package size exactly; a lost or repeated Progress message
  // would change the sum.
  EXPECT_EQ(total, package.size());
}

TEST_F(UpdateCommands, RequestArgumentsAndTheirErrors) {
  station::Station st(config, {dir.path}, sink);
  st.updater().set_environment(std::make_shared<const UpdaterEnv>(t.env));
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    // For a row with ok set, null means the answer itself must be null. For a failing row it means
    // that some string is expected, whose wording is left open.
    Json value;  // answer or error; null for "an argument error text"
  };
  const Json invalid = {{"code", "candidate-invalid"}, {"retryable", false}};
  // Arguments may come as an object or as an array by position. An unknown id can be closed
  // without an error, an empty one is candidate-invalid, and a duplicate key, a wrong type or a
  // missing argument gives an error text instead of an error object.
  const std::vector<Case> cases = {
      {"station_update_close", R"({"request":{"candidateId":"nothing"}})", true, nullptr},
      {"station_update_close", R"({"request":["nothing"]})", true, nullptr},
      {"station_update_close", R"({"request":{"candidateId":""}})", false, invalid},
      {"station_update_close", R"({"request":{"candidateId":"a","candidateId":"b"}})", false, nullptr},
      {"station_update_close", R"({"request":{"candidateId":5}})", false, nullptr},
      {"station_update_close", R"({})", false, nullptr},
      {"station_update_download_and_install", R"({"request":["x"],"progress":{"$channel":1}})", false, invalid},
      {"station_update_download_and_install", R"({"request":["x"]})", false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = call(st, c.command, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.command << " " << c.args;
    if (c.value.is_null()) {
      if (c.ok) {
        EXPECT_TRUE(r.value.is_null()) << c.args;
      } else {
        EXPECT_TRUE(r.value.is_string()) << c.args << " " << r.value.dump();
      }
    } else {
      // Whole objects are compared, so an extra or missing field in the error fails the row too.
      EXPECT_EQ(r.value, c.value) << c.args;
    }
  }
}

// A page that goes away (or drops its channel) just after the first progress
// message of a call was handed over: nothing else is posted to the main
// loop between the install call and that message.
class LeavingPage final : public station::bridge::Front {
 public:
  std::function<void()> leave;  // armed by the test, run once
  // Queues the function first and runs the armed hook second, so the page leaves while its message
  // is already waiting but not yet delivered. The exchange under the lock makes the hook run once,
  // however many posts follow.
  void post(std::function<void()> fn) override {
    std::function<void()> now;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
      now = std::exchange(leave, nullptr);
    }
    // Runs outside the lock, because a hook that led to another post() would otherwise deadlock on
    // mutex_.
    if (now) now();
    posted_.notify_all();
  }
  // One turn of the main loop: waits for a queued function, takes it out and runs it on the
  // calling thread. The lock is released first so that the function may post again.
  void run_one() {
    std::unique_lock lock(mutex_);
    posted_.wait(lock, [&] { return !queue_.empty(); });
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
  }
  void deliver_event(std::uint64_t, const Json&) override {}
  void deliver_channel(std::uint64_t channel, const Json& message) override {
    delivered.push_back(Json{{"channel", channel}, {"message", message}});
  }
  std::vector<Json> delivered;  // main loop only

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
};

TEST_F(UpdateCommands, AnInstallWhosePageLeftItsChannelEndsInstallationFailed) {
  build_package(400'000);
  origins.set_routes(serving_routes());
  struct Case {
    const char* name;
    void (*leave)(station::bridge::EventHub&);
  };
  // Both ways of leaving must end alike: the first drops the whole page, the second only channel
  // 7, the one the install call names for its progress.
  const Case cases[] = {
      {"page reloaded", [](station::bridge::EventHub& hub) { hub.page_gone(); }},
      {"channel closed", [](station::bridge::EventHub& hub) { hub.close_channel(7); }},
  };
  for (const auto& c : cases) {
    LeavingPage page;
    station::bridge::EventHub hub(page, "main");
    // Held by pointer so that it can be destroyed early. At the end of the scope the router,
    // declared later, would go first.
    auto st = std::make_unique<station::Station>(config, station::StationPaths{dir.path}, hub);
    st->updater().set_environment(std::make_shared<const UpdaterEnv>(t.env));
    station::bridge::Router router(*st, page, hub);
    // Plays the page's side on one thread: hands the command to the router, then turns the main
    // loop until the answer has filled the envelope.
    auto call_through_page = [&](const std::string& command, const std::string& body) {
      std::optional<Json> envelope;
      router.answer({"main", true}, command, body, [&](const Json& e) { envelope = e; });
      while (!envelope) page.run_one();
      return *envelope;
    };

    Json checked = call_through_page("station_update_check", "{}");
    ASSERT_EQ(checked["ok"], true) << checked.dump();
    const std::string id = checked["value"]["candidateId"];
    // Armed only after the check has been answered, so the posts of that first call cannot use up
    // the hook.
    page.leave = [&hub, &c] { c.leave(hub); };
    Json installed = call_through_page("station_update_download_and_install",
                                       R"({"request":{"candidateId":")" + id + R"("},"progress":{"$channel":7}})");
    EXPECT_EQ(installed["ok"], false) << c.name;
    EXPECT_EQ(installed["error"], to_json(StationUpdateError{StationUpdateErrorCode::InstallationFailed}))
        << c.name << ": " << installed.dump();
    EXPECT_TRUE(page.delivered.empty()) << c.name;  // the page had gone before its first message arrived
    // `origins` and `t` are shared by both cases, so these counts also cover the case before.
    EXPECT_EQ(installers_started(), 0u) << c.name;
    EXPECT_TRUE(t.exits->empty()) << c.name;
    st.reset();  // joins its tasks while the router their answers use is still there
  }
}

TEST(ProcessRestart, ReleasesTheGuardAndReplacesTheProcessWithNoInheritedDescriptors) {
  TempDir dir;
  const fs::path released = dir.path / "released";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code: 3 means restart answered instead of replacing the
  // process, 4 that the handler returned without an answer, 8 that the guard was not released
  // before the exec, 9 that the descriptor survived, and 7 that all went well.
  if (child == 0) {
    // A descriptor opened without close-on-exec must still not survive.
    int fd = open((dir.path / "open-file").c_str(), O_CREAT | O_WRONLY, 0600);
    const std::string script = "test -e '" + released.string() + "' || exit 8; test -e /proc/self/fd/" +
                               std::to_string(fd) + " && exit 9; exit 7";
    station::bridge::ProcessRestart restart{
        [released] { close(open(released.c_str(), O_CREAT | O_WRONLY, 0600)); },
        [] { return fs::path("/bin/sh"); },
        [script] { return std::vector<std::string>{"sh", "-c", script}; },
        {}};
    auto handler = station::bridge::make_process_plugin(restart);
    station::ParsedJson none;
    // _exit skips destructors and exit handlers; a normal exit in the child could remove the
    // temporary folder the parent still uses.
    handler("restart", none, [](station::Reply) { _exit(3); });
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(ProcessRestart, AFailedExecAnswersAnErrorAndOtherCommandsAreNotSupported) {
  int released = 0;
  int retaken = 0;
  // The program does not exist, so the exec fails and control comes back to the handler, the one
  // case where the guard has to be taken again.
  station::bridge::ProcessRestart restart{[&] { ++released; }, [] { return fs::path("/nonexistent/program"); },
                                          [] { return std::vector<std::string>{"program"}; },
                                          [&] { ++retaken; }};
  auto handler = station::bridge::make_process_plugin(restart);
  station::ParsedJson none;
  std::optional<station::Reply> answer;
  handler("restart", none, [&](station::Reply r) { answer = std::move(r); });
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(retaken, 1);  // the copy that keeps running holds the guard again
  // Emptied so that the next ASSERT cannot pass on the answer of the restart.
  answer.reset();
  handler("exit", none, [&](station::Reply r) { answer = std::move(r); });
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  // Still 1 after "exit": an unsupported command is refused without letting go of the guard.
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace updater_test
