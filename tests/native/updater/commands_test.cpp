// The three update commands through the command surface, and the shell's
// process restart.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "bridge/process_plugin.hpp"
#include "core/app/station.hpp"
#include "core/commands/dispatcher.hpp"
#include "scenario.hpp"

namespace updater_test {
namespace {

class RecordingSink final : public station::EventSink {
 public:
  void emit(std::string_view, Json) override {}
  void channel_send(std::uint64_t channel, Json message) override {
    std::lock_guard lock(mutex);
    sent.emplace_back(channel, std::move(message));
  }
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, Json>> sent;
};

class UpdateCommands : public ReleaseScenario {
 protected:
  RecordingSink sink;
  station::CommandTable table = station::build_command_table();

  station::Reply call(station::Station& st, const std::string& command, const std::string& args) {
    auto parsed = station::parse_json_checked(args);
    EXPECT_TRUE(parsed.ok());
    std::promise<station::Reply> answer;
    station::Invocation inv{command, *parsed, [&answer](station::Reply r) { answer.set_value(std::move(r)); }};
    EXPECT_TRUE(station::dispatch_command(std::move(inv), st, table));
    return answer.get_future().get();
  }
};

TEST_F(UpdateCommands, CheckThenInstallThroughTheCommandSurface) {
  build_package(100'000);
  origins.set_routes(serving_routes());
  station::Station st(config, {dir.path}, sink);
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
  EXPECT_EQ(*t.exits, std::vector<int>{0});
  ASSERT_EQ(t.started->size(), 1u);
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
  EXPECT_EQ(total, package.size());
}

TEST_F(UpdateCommands, RequestArgumentsAndTheirErrors) {
  station::Station st(config, {dir.path}, sink);
  st.updater().set_environment(std::make_shared<const UpdaterEnv>(t.env));
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    Json value;  // answer or error; null for "an argument error text"
  };
  const Json invalid = {{"code", "candidate-invalid"}, {"retryable", false}};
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
      EXPECT_EQ(r.value, c.value) << c.args;
    }
  }
}

TEST(ProcessRestart, ReleasesTheGuardAndReplacesTheProcessWithNoInheritedDescriptors) {
  TempDir dir;
  const fs::path released = dir.path / "released";
  pid_t child = fork();
  ASSERT_GE(child, 0);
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
  answer.reset();
  handler("exit", none, [&](station::Reply r) { answer = std::move(r); });
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace updater_test
