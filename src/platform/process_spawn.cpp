/*
 * Starts other programs, either beside this process or in its place, and reads from /proc how this
 * one was started. spawn_detached() returns while the child runs on; exec_replacing() first marks
 * the descriptors, then gives up the current program image. own_executable() and own_argv() yield
 * values in the form exec_replacing() takes.
 */
#include "platform/process_spawn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace station::platform {
namespace {

// The pointers lead into the strings of `storage`, which must stay alive and unchanged until the
// exec or spawn call has used them. The closing null marks the end of the list.
std::vector<char*> to_argv(std::vector<std::string>& storage) {
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

Result<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  storage.push_back(program.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv = to_argv(storage);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (posix_spawnattr_init(&attr) != 0) return fail("cannot prepare the process attributes");
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attr);
    return fail("cannot prepare the process file actions");
  }
  // From here `rc` carries the first error: each later step runs only while it is 0, and both
  // objects are destroyed on either path.
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec, so the child is given an empty mask and default
  // handling instead of this process's own.
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, storage[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The posix_spawn functions return the error number, so the text comes from `rc` and not from
  // errno.
  if (rc != 0) return fail("cannot start " + storage[0] + ": " + std::strerror(rc));
  return pid;
}

Status<> mark_descriptors_close_on_exec() {
#ifdef SYS_close_range
  // CLOSE_RANGE_CLOEXEC (Linux 5.11) does it in one call.
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return ok_status();
#endif
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fail(std::string("cannot list open descriptors: ") + std::strerror(errno));
  // The listing holds a descriptor of its own, which is closed after the loop and needs no mark.
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and descriptors 0 to 2, which the next program
    // keeps.
    if (*e->d_name == '\0' || *end != '\0' || fd <= 2 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
  return ok_status();
}

Status<> exec_replacing(const std::filesystem::path& program, const std::vector<std::string>& argv_in) {
  if (auto marked = mark_descriptors_close_on_exec(); !marked) return marked;
  std::vector<std::string> storage = argv_in;
  // An empty list still gets the program name, since programs expect argv[0].
  if (storage.empty()) storage.push_back(program.string());
  std::vector<char*> argv = to_argv(storage);
  ::execv(program.c_str(), argv.data());
  return fail("cannot restart " + program.string() + ": " + std::strerror(errno));
}

std::filesystem::path own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "/proc/self/exe";
  // After the installer replaced the file, the link names the old inode as
  // "<path> (deleted)"; the new program lives at <path>.
  std::string s = p.string();
  constexpr std::string_view kDeleted = " (deleted)";
  // "/opt/app (deleted)" becomes "/opt/app".
  if (s.ends_with(kDeleted)) s.erase(s.size() - kDeleted.size());
  return s;
}

// The kernel ends each argument with a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments
// keep their place. An unreadable file gives an empty list.
std::vector<std::string> own_argv() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace station::platform
