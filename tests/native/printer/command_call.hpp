#pragma once
// Runs one application command the way the page does, through the
// dispatcher and the station's own task runtime, and waits for its answer.
#include <sodium.h>

#include <future>
#include <string>
#include <vector>

#include "core/app/station.hpp"
#include "core/commands/dispatcher.hpp"

namespace printer_test {

inline station::Reply call_command(const std::string& name, const station::Json& args) {
  static station::NullEventSink sink;
  station::Station st(*station::build_app_config(), station::StationPaths{"/nonexistent"}, sink, 2, 2);
  const auto table = station::build_command_table();
  auto parsed = station::parse_json_checked(args.dump());
  std::promise<station::Reply> answered;
  auto future = answered.get_future();
  bool handled = station::dispatch_command(
      station::Invocation{name, *parsed, [&](station::Reply r) { answered.set_value(std::move(r)); }}, st, table);
  if (!handled) return station::Reply::failure("not handled: " + name);
  return future.get();
}

inline std::string base64_of(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::vector<std::uint8_t> all_byte_values() {
  std::vector<std::uint8_t> v(256);
  for (int i = 0; i < 256; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

}  // namespace printer_test
