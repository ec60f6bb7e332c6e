// station-devhost: the station's command surface and packed interface over
// loopback HTTP, for tests and development. Prints one line first:
//   station-devhost listening on http://127.0.0.1:PORT token=TOKEN
// and then the address to open in a browser. SIGINT and SIGTERM end it
// cleanly.
// Options: --port N (default: a free port), --until-stdin-closes (ends when
// its standard input reaches end of file, so a test runner that dies takes
// the host with it), --sql-statement-limit-ms N (how long one SQL statement
// may run; tests of the limit shorten it), --test-clock FILE (trusted-time
// samples shift the machine's clocks by that file, read again at every
// sample), --updater-ca FILE (the updater trusts the certificate authorities
// of FILE instead of the system's: a test release server on loopback),
// --http-head-timeout-ms N, --http-idle-timeout-ms N,
// --http-transfer-timeout-ms N and --http-max-connections N (the bounds on clients of devhost.hpp's
// HttpLimits; tests of those bounds shorten them).
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "assets/asset_table.hpp"
#include "core/app/startup.hpp"
#include "devhost/devhost.hpp"

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  bool until_stdin_closes = false;
  std::string test_clock;
  std::string updater_ca;
  std::optional<std::chrono::milliseconds> sql_statement_limit;
  station::devhost::HttpLimits limits;
  // A whole number from 1 to `max`, or nothing.
  auto count = [](const char* text, unsigned long max) -> std::optional<unsigned long> {
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (errno || !end || end == text || *end != '\0' || text[0] == '-' || n == 0 || n > max) return std::nullopt;
    return n;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--http-head-timeout-ms" || a == "--http-idle-timeout-ms" || a == "--http-transfer-timeout-ms" ||
         a == "--http-max-connections") &&
        i + 1 < argc) {
      const unsigned long max = a == "--http-max-connections" ? 100000 : 86400000;
      auto n = count(argv[++i], max);
      if (!n) {
        std::fprintf(stderr, "station-devhost: %s takes a number from 1 to %lu\n", a.c_str(), max);
        return 2;
      }
      if (a == "--http-head-timeout-ms") limits.head_timeout = std::chrono::milliseconds(*n);
      if (a == "--http-idle-timeout-ms") limits.idle_timeout = std::chrono::milliseconds(*n);
      if (a == "--http-transfer-timeout-ms") limits.transfer_timeout = std::chrono::milliseconds(*n);
      if (a == "--http-max-connections") limits.max_connections = *n;
    } else if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long n = std::strtoul(argv[++i], &end, 10);
      if (!end || *end != '\0' || n > 65535) {
        std::fprintf(stderr, "station-devhost: --port takes a number from 0 to 65535\n");
        return 2;
      }
      port = static_cast<std::uint16_t>(n);
    } else if (a == "--sql-statement-limit-ms" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long n = std::strtoul(argv[++i], &end, 10);
      if (!end || *end != '\0' || n == 0 || n > 86400000) {
        std::fprintf(stderr, "station-devhost: --sql-statement-limit-ms takes a number from 1 to 86400000\n");
        return 2;
      }
      sql_statement_limit = std::chrono::milliseconds(n);
    } else if (a == "--until-stdin-closes") {
      until_stdin_closes = true;
    } else if (a == "--test-clock" && i + 1 < argc && argv[i + 1][0] != '\0') {
      test_clock = argv[++i];
    } else if (a == "--updater-ca" && i + 1 < argc && argv[i + 1][0] != '\0') {
      updater_ca = argv[++i];
      if (::access(updater_ca.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "station-devhost: --updater-ca: cannot read %s\n", updater_ca.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr,
                   "usage: station-devhost [--port N] [--until-stdin-closes] [--sql-statement-limit-ms N] [--test-clock FILE]"
                   " [--updater-ca FILE] [--http-head-timeout-ms N] [--http-idle-timeout-ms N]"
                   " [--http-transfer-timeout-ms N]"
                   " [--http-max-connections N]\n");
      return 2;
    }
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "station-devhost: libsodium cannot start\n");
    return 1;
  }

  // Blocked in every thread, the stop signals wait for the host's loop,
  // which takes them, so that the host can end cleanly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto context = station::build_app_context(station::assets::packed_assets());
  if (!context) {
    std::fprintf(stderr, "station-devhost: %s\n", context.error().c_str());
    return 1;
  }
  if (sql_statement_limit) context->config.sql_statement_limit = *sql_statement_limit;
  auto host = station::devhost::DevHost::open(std::move(context).value(), station::devhost::random_token(), port, test_clock,
                                             updater_ca, limits);
  if (!host) {
    std::fprintf(stderr, "station-devhost: %s\n", host.error().c_str());
    return 1;
  }
  station::devhost::DevHost& h = **host;
  auto watching = h.stop_on({{SIGINT, SIGTERM}, until_stdin_closes ? STDIN_FILENO : -1});
  if (!watching) {
    std::fprintf(stderr, "station-devhost: %s\n", watching.error().c_str());
    return 1;
  }
  std::printf("station-devhost listening on http://127.0.0.1:%u token=%s\n", h.port(), h.token().c_str());
  // The page takes the token from the address's fragment, which never
  // reaches a server or its logs.
  std::printf("open http://127.0.0.1:%u/#devhost-token=%s\n", h.port(), h.token().c_str());
  std::fflush(stdout);

  h.run();
  host->reset();
  // A signal that came while the host ended asked for the same stop. From
  // here on the signals are the system's again: one that comes while the
  // process exits ends it as it would end any program.
  const timespec none{};
  while (sigtimedwait(&signals, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  return 0;
}
