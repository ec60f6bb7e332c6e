/*
 * Reads a command's arguments one by one and builds the wording of the refusals. The typed getters
 * go through `read_arg`, which fetches the value with `raw`, decodes it and reports a decoder's
 * failure to `invalid`. All of them share `error_`: once it is set, each later read yields
 * nothing, so the first failure is the one answered.
 */
#include "core/commands/arg_reader.hpp"

namespace station {

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " is missing required key " + std::string(key);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid argument `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

ArgReader::ArgReader(std::string_view command, const ParsedJson& args)
    : command_(command), args_(args) {}

const Json* ArgReader::raw(std::string_view key) {
  if (error_) return nullptr;
  // The reader stopped at a repeated key, so nothing after it was read: the
  // call is refused whichever argument is asked for, naming the one that
  // holds the repetition.
  if (!args_.duplicate_keys.empty()) {
    const std::string& dup = args_.duplicate_keys.front();
    // A repetition at `/options/port` is reported against the argument `options`, with the full
    // pointer kept in the reason.
    if (!error_) error_ = invalid_args_text(command_, top_level_key(dup), "duplicate field at " + dup);
    return nullptr;
  }
  const Json& obj = args_.value;
  if (!obj.is_object()) {
    invalid(key, "the arguments are not a JSON object");
    return nullptr;
  }
  auto it = obj.find(std::string(key));
  if (it == obj.end()) {
    error_ = missing_key_text(command_, key);
    return nullptr;
  }
  // The pointer leads into the parsed arguments the reader refers to, so it must not outlive them.
  return &*it;
}

std::optional<std::string> ArgReader::text(std::string_view key) {
  return read_arg<std::string>(*this, key, read_text);
}

std::optional<bool> ArgReader::boolean(std::string_view key) {
  return read_arg<bool>(*this, key, read_bool);
}

std::optional<ChannelRef> ArgReader::channel(std::string_view key) {
  // The object must hold `$channel` alone, and a negative or fractional id is refused.
  return read_arg<ChannelRef>(*this, key, [](const Json& v) -> Result<ChannelRef> {
    // The bridge passes a channel as {"$channel": <id>}.
    if (v.is_object() && v.size() == 1 && v.contains("$channel") && v["$channel"].is_number_unsigned())
      return ChannelRef{v["$channel"].get<std::uint64_t>()};
    return fail("expected a channel created by the page");
  });
}

void ArgReader::invalid(std::string_view key, const std::string& reason) {
  // A reason that arrives after an earlier error is dropped.
  if (!error_) error_ = invalid_args_text(command_, key, reason);
}

}  // namespace station
