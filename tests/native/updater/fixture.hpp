#pragma once
#include <chrono>
// Test doubles at the edge of the machine for the updater: a test CA made at
// run time, two loopback HTTPS origins (a Python script with scripted
// answers), minisign keys and signatures made with the minisign tool, and
// update packages built as real zip archives.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/commands/json_reader.hpp"
#include "core/config/app_config.hpp"
#include "core/updater/updater_env.hpp"

namespace updater_test {

namespace fs = std::filesystem;
using station::Json;

// A private folder removed at the end.
struct TempDir {
  fs::path path;
  TempDir();
  ~TempDir();
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& content);
std::string base64(const std::string& bytes);
// Runs a command line; fails the test on a non-zero exit.
void run(const std::string& command);

// The CA and a server certificate for localhost and 127.0.0.1, made once per
// test program.
struct Pki {
  fs::path ca_cert, server_cert, server_key;
};
const Pki& test_pki();

class Origins {
 public:
  Origins();
  ~Origins();
  // Replaces the whole route table: {"primary": {path: route}, "secondary": {...}}.
  void set_routes(const Json& routes);
  std::vector<std::string> requests();  // "<origin> GET <path>", in order
  std::string primary_base() const;    // https://127.0.0.1:<port>
  std::string secondary_base() const;  // https://localhost:<port>/dorvane/station
  std::string secondary_origin() const;  // https://localhost:<port>
  const fs::path& dir() const { return dir_.path; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int primary_port_ = 0, secondary_port_ = 0;
};

// A minisign key pair made by the minisign tool.
struct SigningKey {
  fs::path pub, sec;
  std::string pubkey_b64;  // base64 of the whole public key file, as configured
};
SigningKey make_signing_key(const fs::path& dir, const std::string& name);
// base64 of the signature file for `file`; legacy selects the "Ed" form.
std::string sign_file(const SigningKey& key, const fs::path& file, bool legacy = false,
                      const std::string& trusted_comment = "timestamp:1767225600\tfile:package");

// A zip with the given members (archive name -> content), deflated.
void make_zip(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& members);

// A manifest offering `version` with `url` and `signature` for the target.
Json manifest(const std::string& version, const std::string& url, const std::string& signature,
              const std::string& pub_date = "2026-01-01T00:00:00Z");

// The built-in configuration pointed at the test origins.
station::AppConfig test_config(const Origins& origins, const std::string& pubkey);

// The environment for tests: loopback origins, the test CA, a fixed wall
// clock, a settable monotonic clock, installers recorded and exits recorded.
// How long a test lets a stalled origin hold a wait before the wait ends it.
// Past any pause a loaded two-core machine makes in an origin that is still
// serving, so only the stall the test arranged ever runs into it.
inline constexpr std::chrono::milliseconds kStallLimit{5000};

struct TestEnv {
  station::updater::UpdaterEnv env;
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<pid_t>> started = std::make_shared<std::vector<pid_t>>();
  std::shared_ptr<std::vector<int>> exits = std::make_shared<std::vector<int>>();
  std::shared_ptr<std::int64_t> mono_ms = std::make_shared<std::int64_t>(1'000'000);
};
TestEnv test_env(const Origins& origins, const fs::path& temp_root);

// Waits for a started installer to end; answers its exit status.
int wait_installer(pid_t pid);

}  // namespace updater_test
