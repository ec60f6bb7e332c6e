// The single-instance guard between processes of different users.
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <functional>
#include <stdexcept>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace station::platform {
namespace {

namespace fs = std::filesystem;

// Two users without a runtime folder of their own share the temporary
// folder; a copy running for one of them must not keep the other's from
// starting.
TEST(SingleInstance, AnotherUsersRunningCopyDoesNotHoldTheGuard) {
  // Only root can switch to another user with setgid and setuid, as the child process does below.
  if (::getuid() != 0) GTEST_SKIP() << "needs to run a copy as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);

  std::string tmpl = (fs::temp_directory_path() / "guard-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path shared = tmpl;
  // mkdtemp creates the folder with mode 0700, which the other user could not enter. Mode 01777
  // lets both users create files, while the sticky bit keeps each from removing the other's.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const char* old_tmp = std::getenv("TMPDIR");
  // Copied now, because a later setenv or unsetenv may invalidate the pointer that getenv
  // returned.
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_runtime = old_runtime ? old_runtime : "";
  ::setenv("TMPDIR", shared.c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");

  // The child reports its verdict through ready. Nothing is ever written to done: closing its
  // write end is the signal for the child to finish.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    // The group changes first, since after setuid has given up root the process may no longer
    // change its group.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
    auto got = SingleInstanceGuard::acquire("app.dorvane.guardtest", {"other"}, nullptr);
    const char verdict = got && *got == GuardOutcome::Acquired ? 'A' : 'x';
    (void)!::write(ready[1], &verdict, 1);
    // The read returns at end of file once the parent closes done[1]. That works only because the
    // child closed its own copy of that end first.
    char ignored;
    (void)!::read(done[0], &ignored, 1);  // holds the guard until the parent is done
    SingleInstanceGuard::release();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char verdict = 0;
  // The parent has closed its copy of ready[1], so a child that exits before writing gives a read
  // of 0 bytes here instead of blocking.
  ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'A');

  // The child is still blocked on done and holds its guard, so both copies overlap while this call
  // runs.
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
  // No else branch is needed: the variable was unset above, which already matches an original that
  // was unset.
  if (old_runtime) ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing.
  fs::remove_all(shared, ec);
}

// Sets the environment of one test and puts it back afterwards.
class Env {
 public:
  // A null value unsets the variable. The old value is copied before the change, because getenv's
  // pointer may not survive it.
  Env(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (old) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  // Tells a variable that was set to an empty text from one that was not set; old_ is empty in
  // both cases.
  bool had_ = false;
};

// Throws instead of using ASSERT, which GoogleTest allows only in functions returning void.
// mkdtemp fills in the X's in place, so it needs a writable string.
fs::path fresh_dir() {
  std::string tmpl = (fs::temp_directory_path() / "guard-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

TEST(SingleInstance, WithoutARuntimeFolderTheFilesLieInAPrivateFolderOfTheUser) {
  // Made before TMPDIR is redirected, so this folder lies in the original temporary folder.
  const fs::path tmp = fresh_dir();
  Env no_runtime("XDG_RUNTIME_DIR", nullptr);
  Env temp("TMPDIR", tmp.c_str());
  const std::string id = "app.dorvane.guardtest";
  // The expected name ends in the effective user id: for user 1000 it is
  // app.dorvane.guardtest-1000.
  const fs::path dir = tmp / (id + "-" + std::to_string(::geteuid()));

  auto got = SingleInstanceGuard::acquire(id, {}, nullptr);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, GuardOutcome::Acquired);
  SingleInstanceGuard::release();
  struct stat st{};
  // The folder outlives release, so it can be examined here. lstat does not follow links, so a
  // symbolic link would fail the folder check below.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // Folders someone else may have placed there first.
  const fs::path elsewhere = fresh_dir();
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  // Each make step puts something unacceptable at dir, and each must be refused with the same
  // message.
  const Case cases[] = {
      {"open to others", [&] { fs::create_directory(dir); fs::permissions(dir, fs::perms(0755)); }},
      {"a link to a private folder", [&] { fs::create_directory_symlink(elsewhere, dir); }},
      {"a file", [&] { std::FILE* f = std::fopen(dir.c_str(), "w"); std::fclose(f); }},
      {"another user's", [&] {
         fs::create_directory(dir);
         // With the mode set to 0700, the owner is the only thing left to refuse when the folder
         // can be given away.
         fs::permissions(dir, fs::perms(0700));
         if (::getuid() == 0) (void)!::chown(dir.c_str(), 65534, 65534);
         else fs::permissions(dir, fs::perms(0770));  // stands in when the test cannot give the folder away
       }},
  };
  for (const auto& c : cases) {
    // Clears what the previous case, or the successful start above, left at dir. For a symbolic
    // link only the link goes, not the folder it points to.
    fs::remove_all(dir);
    c.make();
    auto refused = SingleInstanceGuard::acquire(id, {}, nullptr);
    ASSERT_FALSE(refused.ok()) << c.what;
    EXPECT_EQ(refused.error(), "the instance folder " + dir.string() +
                                   " is not a private folder of this user (it must be a folder owned by this user, "
                                   "mode 0700); remove it or set XDG_RUNTIME_DIR")
        << c.what;
  }
  fs::remove_all(tmp);
  // This folder was created while TMPDIR pointed at tmp, so it has normally gone with tmp already;
  // remove_all does not treat a missing path as an error.
  fs::remove_all(elsewhere);
}

TEST(SingleInstance, AClientThatSendsNothingDoesNotHoldTheHandOver) {
  const fs::path runtime = fresh_dir();
  Env env("XDG_RUNTIME_DIR", runtime.c_str());
  const std::string id = "app.dorvane.guardtest";
  // Guards seen, which the callback fills while the test thread waits.
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondInstance> seen;
  auto got = SingleInstanceGuard::acquire(id, {}, [&](SecondInstance s) {
    std::lock_guard lock(m);
    seen.push_back(std::move(s));
    cv.notify_all();
  });
  ASSERT_TRUE(got.ok()) << got.error();

  const fs::path socket_path = runtime / (id + "-" + std::to_string(::getuid()) + ".sock");
  auto connect_to = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed and the last byte is left alone, so the path stays NUL-terminated.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // Opened before the talking client, so a listener that waited on it without end would never
  // reach the second one.
  const int silent = connect_to();  // connects and never says a word
  const int later = connect_to();
  // The length is given because the text contains a NUL at which the plain constructor would stop:
  // 5 bytes of folder, 1 NUL and 6 of argument make 12. Shutting down the write side afterwards
  // marks the end of the message.
  const std::string message("/work\0--flag", 12);
  ASSERT_EQ(::write(later, message.data(), message.size()), static_cast<ssize_t>(message.size()));
  ::shutdown(later, SHUT_WR);
  {
    std::unique_lock lock(m);
    // The predicate is checked before sleeping, so a hand-over that arrived before the wait began
    // is not missed.
    cv.wait(lock, [&] {
      for (const auto& s : seen)
        if (s.args == std::vector<std::string>{"--flag"}) return true;
      return false;
    });
    EXPECT_EQ(seen.back().working_dir, "/work");
  }
  ::close(silent);
  ::close(later);
  // Released while m, cv and seen still exist, since the callback refers to them.
  SingleInstanceGuard::release();
  fs::remove_all(runtime);
}

}  // namespace
}  // namespace station::platform
