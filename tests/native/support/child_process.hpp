#pragma once
// A helper process owned by one test (a bus daemon, a mock service, an X
// server): started with fork/exec and stopped by its own pid when the owner
// goes away.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace station::testing {

class Child {
 public:
  Child() = default;
  // `keep_fd` stays open in the child (for a readiness pipe); the child's
  // standard output goes to /dev/null unless `keep_stdout`.
  Child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env, int keep_fd = -1,
        bool keep_stdout = false) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // A test that crashes must not leave its helpers running.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      if (!keep_stdout) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0 && null != keep_fd) ::dup2(null, 1);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
  }
  ~Child() { stop(); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Waits for the child to end by itself; answers its exit code (or -1).
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace station::testing
