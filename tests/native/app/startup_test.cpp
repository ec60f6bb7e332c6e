/*
 * Drives run_app with an empty asset table and a shell that only records, then checks the exit
 * code and what reached the shell. The fixture gives each start its own runtime folder through
 * XDG_RUNTIME_DIR. Some tests also pass a builder, which replaces the way the context is made and
 * so can observe its thread or force a failure. The AppConfig tests need no fixture: they call
 * build_app_config and is_semver directly.
 */
#include "core/app/startup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "assets/asset_table.hpp"

namespace station {
namespace {

class NoAssets final : public assets::AssetTable {
 public:
  const assets::PackedEntry* find(std::string_view) const override { return nullptr; }
  const std::vector<std::string>& script_hashes() const override { return none_; }
  std::vector<std::string> page_hashes(std::string_view) const override { return {}; }
  std::vector<std::string_view> paths() const override { return {}; }

 private:
  // script_hashes returns a reference, so the empty list has to live as long as the table.
  std::vector<std::string> none_;
};

// Returns at once with the outcome it was constructed with, so run_app can be tested without a
// window or an event loop.
class RecordingShell final : public ShellRunner {
 public:
  explicit RecordingShell(Status<> outcome = ok_status()) : outcome_(std::move(outcome)) {}
  Status<> run(AppContext context) override {
    ran = true;
    // The context is passed by value and ends with this call, so the version is copied out for the
    // test to read.
    version = context.config.version;
    return outcome_;
  }
  bool ran = false;
  std::string version;

 private:
  Status<> outcome_;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel apart: process 4242 would get
    // station-startup-4242-RunsTheShellWithTheBuiltConfiguration.
    runtime_ = std::filesystem::temp_directory_path() / ("station-startup-" + std::to_string(::getpid()) + "-" +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(runtime_);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(runtime_); }
  NoAssets assets_;
  std::filesystem::path runtime_;
};

TEST_F(StartupTest, RunsTheShellWithTheBuiltConfiguration) {
  RecordingShell shell;
  // No builder is passed, so the context comes from run_app's default.
  EXPECT_EQ(run_app(shell, assets_, {"station"}), 0);
  EXPECT_TRUE(shell.ran);
  EXPECT_EQ(shell.version, "2.1.0");
}

TEST_F(StartupTest, BuildsTheContextOnAThreadWithAnEightMebibyteStack) {
  RecordingShell shell;
  std::size_t stack = 0;
  bool on_other_thread = false;
  const pthread_t caller = pthread_self();
  // Measures the thread it is called on, then builds the real context so that the start still
  // succeeds. pthread_getattr_np is a GNU extension that reads the attributes of a running thread;
  // they must be destroyed afterwards.
  auto builder = [&](const assets::AssetTable& table) -> Result<AppContext> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    on_other_thread = !pthread_equal(caller, pthread_self());
    return build_app_context(table);
  };
  EXPECT_EQ(run_app(shell, assets_, {"station"}, builder), 0);
  EXPECT_TRUE(on_other_thread);
  // Compared as a minimum, because the system may provide a larger stack than was asked for.
  EXPECT_GE(stack, kContextThreadStack);
}

TEST_F(StartupTest, FatalStartsEndWithExitCode101) {
  // The two builders cover both ways of failing: an error that is returned and an exception that
  // escapes.
  auto failing = [](const assets::AssetTable&) -> Result<AppContext> { return fail("no configuration"); };
  auto panicking = [](const assets::AssetTable&) -> Result<AppContext> { throw std::runtime_error("boom"); };
  // EXPECT_EXIT runs the block in a child process and matches the text against its standard error.
  // std::exit turns run_app's return value into the exit status being checked.
  EXPECT_EXIT(
      {
        RecordingShell shell;
        std::exit(run_app(shell, assets_, {"station"}, failing));
      },
      ::testing::ExitedWithCode(101), "error while running the Dorvane station: no configuration");
  EXPECT_EXIT(
      {
        RecordingShell shell;
        std::exit(run_app(shell, assets_, {"station"}, panicking));
      },
      ::testing::ExitedWithCode(101), "building the application context panicked during creation: boom");
  // Here the context is built normally and the shell's own error ends the start.
  EXPECT_EXIT(
      {
        RecordingShell shell(fail("the window could not be built"));
        std::exit(run_app(shell, assets_, {"station"}));
      },
      ::testing::ExitedWithCode(101), "error while running the Dorvane station: the window could not be built");
}

TEST(AppConfig, TheBuiltInValues) {
  auto c = build_app_config();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->identifier, "app.dorvane.station");
  EXPECT_EQ(c->product_name, "Dorvane Station");
  // Asserted, because the lines below dereference the result.
  ASSERT_NE(c->window("main"), nullptr);
  EXPECT_EQ(c->window("main")->title, "Dorvane Station");
  EXPECT_EQ(c->window("main")->width, 1280.0);
  EXPECT_EQ(c->window("main")->height, 800.0);
  // Compared as a whole text, so even a change in the order or spacing of the directives fails.
  EXPECT_EQ(c->content_security_policy,
            "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; connect-src 'self' "
            "ipc: http://ipc.localhost http://localhost:* http://127.0.0.1:* https:");
  // The size is asserted before the two endpoints are indexed.
  ASSERT_EQ(c->updater.endpoints.size(), 2u);
  EXPECT_TRUE(c->updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c->updater.endpoints[0].ends_with("/station/stable/latest.json"));
  EXPECT_TRUE(c->updater.endpoints[1].ends_with("/releases/download/station-stable-channel/latest.json"));
  EXPECT_EQ(c->updater.pubkey.size(), 152u);
}

TEST(AppConfig, SemanticVersions) {
  for (const char* good : {"2.1.0", "0.0.1", "1.2.3-beta.1", "1.2.3+build.5", "10.20.30-rc.1+meta"})
    EXPECT_TRUE(is_semver(good)) << good;
  // Among the less obvious cases, 02.1.0 has a leading zero, 2.1.0- and 2.1.0+ have nothing after
  // the sign, and 1.2.3-be..ta has an empty part between its dots.
  for (const char* bad : {"2.1", "2.1.0.0", "02.1.0", "v2.1.0", "2.1.0-", "2.1.0+", "", "a.b.c", "1.2.3-be..ta"})
    EXPECT_FALSE(is_semver(bad)) << bad;
}

}  // namespace
}  // namespace station
