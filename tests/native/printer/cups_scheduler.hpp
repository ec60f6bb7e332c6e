#pragma once
// A private CUPS scheduler for one test: its own ServerRoot in a temporary
// folder, listening on 127.0.0.1 at a random free port, started in the
// foreground and stopped by its process id. Clients in this process reach
// it through CUPS_SERVER. It needs root (cupsd drops to the lp user).
#include <cups/cups.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "loopback_listener.hpp"

extern char** environ;

namespace printer_test {

class CupsScheduler {
 public:
  // Why the scheduler cannot run here, or empty when it can.
  static std::string unavailable() {
    if (::geteuid() != 0) return "a private cupsd needs root";
    if (!std::filesystem::exists("/usr/sbin/cupsd") || !std::filesystem::exists("/usr/sbin/lpadmin"))
      return "cupsd or lpadmin is not installed";
    if (!::getpwnam("lp")) return "no lp user";
    return {};
  }

  // `extra_conf` is added to cupsd.conf (limits a test wants to hit).
  explicit CupsScheduler(const std::string& extra_conf = {}) {
    char tmpl[] = "/tmp/printer-cupsd-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    port_ = unused_loopback_port();
    const passwd* lp = ::getpwnam("lp");
    ::chmod(root_.c_str(), 0755);
    for (const char* d : {"spool", "spool/tmp", "cache", "state", "log", "ppd", "ssl"}) {
      std::filesystem::create_directories(root_ / d);
      ::chown((root_ / d).c_str(), lp->pw_uid, lp->pw_gid);
      ::chmod((root_ / d).c_str(), 0775);
    }
    const std::string r = root_.string();
    std::ofstream(root_ / "cupsd.conf") << "Listen 127.0.0.1:" << port_ << "\n"
        << "LogLevel warn\nBrowsing Off\nDefaultAuthType None\nWebInterface No\n"
        << "<Location />\n  Order allow,deny\n  Allow 127.0.0.1\n  AuthType None\n</Location>\n"
        << "<Location /admin>\n  Order allow,deny\n  Allow 127.0.0.1\n  AuthType None\n</Location>\n"
        << "<Policy default>\n  <Limit All>\n    AuthType None\n    Order deny,allow\n  </Limit>\n</Policy>\n"
        << extra_conf << "\n";
    std::ofstream(root_ / "cups-files.conf") << "ServerRoot " << r << "\nRequestRoot " << r << "/spool\n"
        << "CacheDir " << r << "/cache\nStateDir " << r << "/state\nTempDir " << r << "/spool/tmp\n"
        << "ServerBin /usr/lib/cups\nDataDir /usr/share/cups\nUser lp\nGroup lp\nSystemGroup root\n"
        << "Printcap " << r << "/printcap\nErrorLog " << r << "/log/error_log\nAccessLog " << r
        << "/log/access_log\nPageLog " << r << "/log/page_log\n";

    server_ = "127.0.0.1:" + std::to_string(port_);
    ::setenv("CUPS_SERVER", server_.c_str(), 1);
    // Keep a user's or the system's lpoptions out of the listing.
    ::setenv("HOME", r.c_str(), 1);
    cupsSetServer(server_.c_str());  // this thread may have asked libcups before

    pid_ = spawn({"/usr/sbin/cupsd", "-f", "-c", r + "/cupsd.conf", "-s", r + "/cups-files.conf"});
    wait_until_listening();
  }

  ~CupsScheduler() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::string& server() const { return server_; }

  // Runs lpadmin (or another CUPS client) against this scheduler; answers
  // its exit status.
  int admin(std::vector<std::string> args) {
    pid_t p = spawn(std::move(args));
    int status = 0;
    ::waitpid(p, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A raw queue (no driver, no filters) whose device is `uri`.
  void add_raw_queue(const std::string& name, const std::string& uri) {
    if (admin({"/usr/sbin/lpadmin", "-p", name, "-E", "-v", uri}) != 0)
      throw std::runtime_error("lpadmin -p " + name + " failed");
  }

  // The jobs the scheduler holds in any state, or only those not finished.
  int job_count(int which = CUPS_WHICHJOBS_ALL) {
    cups_job_t* jobs = nullptr;
    int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, which);
    cupsFreeJobs(n, jobs);
    return n;
  }

 private:
  static pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + args[0]);
    return pid;
  }

  void wait_until_listening() {
    // Readiness, not timing: retry until the scheduler answers or exits;
    // the minute only names a scheduler that never came up.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("cupsd ended at start; see " + (root_ / "log/error_log").string());
      }
      http_t* h = httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 1000, nullptr);
      if (h) {
        httpClose(h);
        return;
      }
      ::usleep(20000);
    }
    throw std::runtime_error("cupsd did not start listening");
  }

  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  std::string server_;
  pid_t pid_ = -1;
};

}  // namespace printer_test
