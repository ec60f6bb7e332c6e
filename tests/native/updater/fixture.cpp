/*
 * Builds the surroundings the updater tests run in: certificates, two HTTPS origins in a Python
 * child process, minisign signatures, zip packages and an environment with replaced clocks,
 * installer start and exit. Origins and its server talk through files and pipes: routes.json
 * carries the scripted answers in, requests.log carries the request lines out, and one line on the
 * child's standard output names the ports. test_config and test_env take a started Origins because
 * their URLs contain those ports. Steps that call outside tools go through run(), which throws
 * when a command fails.
 */
#include "fixture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/process_spawn.hpp"

// Declared by hand because posix_spawn below takes the environment explicitly; it passes the
// test's own to the server.
extern char** environ;

namespace updater_test {

// mkdtemp creates the folder and writes the final name over the X characters, so it needs a
// writable buffer, and `path` is taken from it afterwards.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "updater-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TempDir::~TempDir() {
  // The error_code form keeps remove_all from throwing out of a destructor; a folder that cannot
  // be removed is left behind.
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string base64(const std::string& bytes) {
  // The length from sodium counts the terminating NUL: 3 bytes give 5, and the resize below leaves
  // the 4 characters of text.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The command goes through the shell, so callers must quote arguments with spaces. Its output is
// discarded, which leaves the command text in the exception as the only clue.
void run(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  if (rc != 0) throw std::runtime_error("command failed: " + command);
}

const Pki& test_pki() {
  // Both statics are set up on the first call and live until the program ends. The Pki holds only
  // paths, so the folder has to last as long as it does.
  static TempDir dir;
  static Pki pki = [] {
    const fs::path d = dir.path;
    write_file(d / "server.ext",
               "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
               "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    const std::string q = d.string();
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Updater Test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        " -keyout " + q + "/ca.key -out " + q + "/ca.pem");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost -keyout " + q +
        "/server.key -out " + q + "/server.csr");
    run("openssl x509 -req -days 2 -in " + q + "/server.csr -CA " + q + "/ca.pem -CAkey " + q +
        "/ca.key -CAcreateserial -extfile " + q + "/server.ext -out " + q + "/server.pem");
    return Pki{d / "ca.pem", d / "server.pem", d / "server.key"};
  }();
  return pki;
}

Origins::Origins() {
  const Pki& pki = test_pki();
  // The route table and the log exist before the server starts, so it finds both files whatever it
  // opens first.
  set_routes(Json::object());
  write_file(dir_.path / "requests.log", "");
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the pipe ends themselves out of the child. Only the copies made by dup2
  // below, which do not carry the flag, remain open there as descriptors 0 and 1.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  const std::string script = std::string(STATION_SOURCE_DIR) + "/tests/native/updater/https_fixture.py";
  std::vector<std::string> args = {"/usr/bin/python3", script, "serve", pki.server_cert.string(),
                                   pki.server_key.string(), (dir_.path / "routes.json").string(),
                                   (dir_.path / "requests.log").string()};
  // The pointers lead into the strings of `args`, which must not change or go away before the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  // The parent has to drop its own write end: if the child dies before it prints, the read loop
  // below ends only when no writer is left.
  close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  if (rc != 0) throw std::runtime_error("cannot start the HTTPS fixture");
  std::string line;
  char c;
  while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out_pipe[0]);
  // A line such as "PORTS 40001 40002" fills both ports. An empty line, as left by a child that
  // ended early, matches nothing and throws.
  if (std::sscanf(line.c_str(), "PORTS %d %d", &primary_port_, &secondary_port_) != 2)
    throw std::runtime_error("the HTTPS fixture did not start: " + line);
}

// Waits for the server after stopping it, so no zombie remains and the folder, a member destroyed
// after this body, is not removed while the server still uses it.
Origins::~Origins() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
}

void Origins::set_routes(const Json& routes) {
  // Written whole, then renamed, so the server never reads half a table.
  write_file(dir_.path / "routes.tmp", routes.dump());
  fs::rename(dir_.path / "routes.tmp", dir_.path / "routes.json");
}

// Reads the log afresh on each call. Nothing here empties it, so the lines add up over the life of
// the object, even across set_routes.
std::vector<std::string> Origins::requests() {
  std::vector<std::string> out;
  std::istringstream in(read_file(dir_.path / "requests.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string Origins::primary_base() const { return "https://127.0.0.1:" + std::to_string(primary_port_); }
std::string Origins::secondary_origin() const { return "https://localhost:" + std::to_string(secondary_port_); }
std::string Origins::secondary_base() const {
  return "https://localhost:" + std::to_string(secondary_port_) + "/dorvane/station";
}

SigningKey make_signing_key(const fs::path& dir, const std::string& name) {
  SigningKey k{dir / (name + ".pub"), dir / (name + ".key"), {}};
  // -W makes a key without a password, so neither this call nor the later signing stops at a
  // prompt; -f allows a key of the same name to be overwritten.
  run("minisign -G -W -f -p " + k.pub.string() + " -s " + k.sec.string());
  k.pubkey_b64 = base64(read_file(k.pub));
  return k;
}

std::string sign_file(const SigningKey& key, const fs::path& file, bool legacy, const std::string& trusted_comment) {
  const fs::path sig = file.string() + ".minisig";
  std::error_code ec;
  // Clears a signature left from an earlier signing of the same file; the error code is ignored
  // because usually there is none.
  fs::remove(sig, ec);
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + key.sec.string() + " -m " + file.string() +
      " -x " + sig.string() + " -t '" + trusted_comment + "'");
  return base64(read_file(sig));
}

// Each content goes to a numbered file beside the archive, and the script is given pairs of
// archive name and file. The numbering lets archive names contain slashes. A name with a single
// quote would break the shell quoting.
void make_zip(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& members) {
  std::string cmd = "/usr/bin/python3 " + std::string(STATION_SOURCE_DIR) + "/tests/native/updater/https_fixture.py zip " +
                    out.string();
  int i = 0;
  for (const auto& [name, content] : members) {
    const fs::path member = out.string() + ".member" + std::to_string(i++);
    write_file(member, content);
    cmd += " '" + name + "=" + member.string() + "'";
  }
  run(cmd);
}

Json manifest(const std::string& version, const std::string& url, const std::string& signature,
              const std::string& pub_date) {
  Json m = {{"version", version},
            {"notes", "fixes"},
            {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", signature}}}}}};
  // An empty date leaves the field out altogether instead of writing an empty string.
  if (!pub_date.empty()) m["pub_date"] = pub_date;
  return m;
}

station::AppConfig test_config(const Origins& origins, const std::string& pubkey) {
  auto config = station::build_app_config();
  if (!config) throw std::runtime_error("no configuration");
  station::AppConfig c = *config;
  // The order counts: the primary comes first, and a check with the two swapped is refused before
  // any request.
  c.updater.endpoints = {origins.primary_base() + "/station/stable/latest.json",
                         origins.secondary_base() + "/releases/download/station-stable-channel/latest.json"};
  c.updater.pubkey = pubkey;
  return c;
}

TestEnv test_env(const Origins& origins, const fs::path& temp_root) {
  TestEnv t;
  auto& e = t.env;
  e.release_base = origins.primary_base();
  e.repository_base = origins.secondary_base();
  e.ca_file = test_pki().ca_cert.string();
  // Long enough that a serving origin is never cut off on a busy machine;
  // the tests that stall an origin on purpose set `kStallLimit`.
  e.limits.manifest_timeout = std::chrono::seconds(60);
  e.limits.wait_timeout = std::chrono::seconds(60);
  e.unix_now = [] { return std::optional<std::int64_t>(1'767'312'000); };  // 2026-01-02T00:00:00Z
  // The lambdas hold copies of the shared pointers, not references to `t`, because `t` is returned
  // and may be copied while they live on.
  auto mono = t.mono_ms;
  auto mutex = t.mutex;
  // Time moves only when a test changes *mono_ms; it starts at 1,000,000 ms, which is 1000
  // seconds.
  e.mono_now = [mono, mutex] {
    std::lock_guard lock(*mutex);
    return std::chrono::duration_cast<station::updater::MonoTime>(std::chrono::milliseconds(*mono));
  };
  e.new_candidate_id = [] { return std::string("6f1c2a4e-8b7d-4e21-9c3a-5d0f7e8a9b10"); };
  e.program_args = {"--kiosk", "two words"};
  e.temp_root = temp_root;
  auto started = t.started;
  // Really starts the program, then notes its pid so that a test can wait for it. A failed start
  // is not recorded, so `started` counts successful ones only.
  e.start_installer = [started, mutex](const fs::path& program, const std::vector<std::string>& args) {
    auto pid = station::platform::spawn_detached(program, args);
    if (pid) {
      std::lock_guard lock(*mutex);
      started->push_back(*pid);
    }
    return pid;
  };
  auto exits = t.exits;
  // Unlike a real exit this returns, so the code that called it carries on.
  e.exit_process = [exits, mutex](int code) {
    std::lock_guard lock(*mutex);
    exits->push_back(code);
  };
  return t;
}

// Answers -1 both when the wait fails and when a signal ended the process. Waiting reaps the
// child, so a second call for the same pid also gives -1.
int wait_installer(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace updater_test
