/*
 * Builds the production environment of the updater: HTTPS bases from the build settings, the real
 * clocks, random candidate ids, the process's own arguments, and the calls that start the
 * installer and end the program. The result is a plain struct, so a caller can still change fields
 * before handing it to the updater state.
 */
#include "core/updater/updater_env.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/process_spawn.hpp"
#include "station_build_settings.hpp"

namespace station::updater {
namespace {

std::string random_uuid_v4() {
  unsigned char b[16];
  // sodium_init answers 1 when it already ran, so only a negative value is a failure. The empty id
  // returned then is one that candidate_id_length_ok refuses.
  if (sodium_init() < 0) {
    // libsodium cannot fail to start on a working system; refuse rather than
    // hand out a predictable id.
    return {};
  }
  randombytes_buf(b, sizeof b);
  // Forces the version digit to 4 and, below, the variant digit to 8, 9, a or b: 0xab becomes
  // 0x4b, and 0xff becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::vector<std::string> own_program_args() {
  std::vector<std::string> args = platform::own_argv();
  // Erasing from an empty vector would be undefined.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

UpdaterEnv default_updater_env() {
  UpdaterEnv env;
  env.release_base = std::string("https://") + STATION_RELEASE_HOST;
  env.repository_base = std::string("https://") + STATION_CODE_HOST + "/" + STATION_RELEASE_REPO;
  env.unix_now = []() -> std::optional<std::int64_t> {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
    return static_cast<std::int64_t>(ts.tv_sec);
  };
  env.mono_now = [] {
    return std::chrono::duration_cast<MonoTime>(std::chrono::steady_clock::now().time_since_epoch());
  };
  env.new_candidate_id = random_uuid_v4;
  env.program_args = own_program_args();
  env.temp_root = std::filesystem::temp_directory_path();
  env.start_installer = [](const std::filesystem::path& program, const std::vector<std::string>& args) {
    return platform::spawn_detached(program, args);
  };
  env.exit_process = [](int code) {
    // _exit skips the normal stdio clean-up, so buffered output is written out first.
    std::fflush(nullptr);
    // The installer replaces this program; nothing of ours may run on.
    ::_exit(code);
  };
  return env;
}

}  // namespace station::updater
