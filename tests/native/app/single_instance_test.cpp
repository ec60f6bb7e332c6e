// The single-instance guard between processes of different users.
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace station::platform {
namespace {

namespace fs = std::filesystem;

// Two users without a runtime folder of their own share the temporary
// folder; a copy running for one of them must not keep the other's from
// starting.
TEST(SingleInstance, AnotherUsersRunningCopyDoesNotHoldTheGuard) {
  if (::getuid() != 0) GTEST_SKIP() << "needs to run a copy as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);

  std::string tmpl = (fs::temp_directory_path() / "guard-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path shared = tmpl;
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_runtime = old_runtime ? old_runtime : "";
  ::setenv("TMPDIR", shared.c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");

  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
    auto got = SingleInstanceGuard::acquire("app.dorvane.guardtest", {"other"}, nullptr);
    const char verdict = got && *got == GuardOutcome::Acquired ? 'A' : 'x';
    (void)!::write(ready[1], &verdict, 1);
    char ignored;
    (void)!::read(done[0], &ignored, 1);  // holds the guard until the parent is done
    SingleInstanceGuard::release();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char verdict = 0;
  ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'A');

  auto mine = SingleInstanceGuard::acquire("app.dorvane.guardtest", {"mine"}, nullptr);
  ASSERT_TRUE(mine.ok()) << mine.error();
  EXPECT_EQ(*mine, GuardOutcome::Acquired);
  SingleInstanceGuard::release();

  ::close(done[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  if (old_tmp) ::setenv("TMPDIR", saved_tmp.c_str(), 1); else ::unsetenv("TMPDIR");
  if (old_runtime) ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  std::error_code ec;
  fs::remove_all(shared, ec);
}

}  // namespace
}  // namespace station::platform
