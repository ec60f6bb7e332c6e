#pragma once
// Takes the arguments of one command out of its JSON object. The first
// failure is kept; the dispatcher answers it and no body runs.
#include <optional>
#include <string>
#include <string_view>

#include "core/commands/invocation.hpp"

namespace station {

class ArgReader {
 public:
  ArgReader(std::string_view command, const ParsedJson& args);

  // The raw value of a required argument, or nullptr after recording the
  // missing-key or invalid-arguments error (a repeated field inside it, or
  // arguments that are not an object at all).
  const Json* raw(std::string_view key);

  std::optional<std::string> text(std::string_view key);
  std::optional<bool> boolean(std::string_view key);
  std::optional<ChannelRef> channel(std::string_view key);

  // Records the invalid-arguments error for `key` with the reader's reason.
  void invalid(std::string_view key, const std::string& reason);

  bool failed() const { return error_.has_value(); }
  Reply error() const { return Reply::failure(*error_); }
  const std::string& command() const { return command_; }

 private:
  std::string command_;
  const ParsedJson& args_;
  std::optional<std::string> error_;
};

// Reads a required argument with a decoder `Result<T>(const Json&)`.
template <class T, class Decode>
std::optional<T> read_arg(ArgReader& r, std::string_view key, Decode decode) {
  const Json* v = r.raw(key);
  if (!v) return std::nullopt;
  Result<T> decoded = decode(*v);
  if (!decoded) {
    r.invalid(key, decoded.error());
    return std::nullopt;
  }
  return std::move(decoded).value();
}

// The wording of the shell's own refusals, shared by every front.
std::string command_not_found_text(std::string_view command);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

}  // namespace station
