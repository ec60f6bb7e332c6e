#pragma once
// One call from the page: a command name, its arguments and the means to
// answer once. Answers are JSON values; an error is a JSON value too (a text
// for most commands, an object for the update commands).
#include <exception>
#include <functional>
#include <string>

#include "core/common/utf8.hpp"
#include "core/commands/json_reader.hpp"

namespace station {

struct Reply {
  bool ok = true;
  Json value;  // the answer, or the error
  // What the command still does once its answer is on its way, where the
  // command ran (closing what the answer need not wait for).
  std::function<void()> after;

  static Reply success(Json v = nullptr) { return {true, std::move(v), {}}; }
  static Reply failure(Json e) { return {false, std::move(e), {}}; }
};

// Runs a command body; whatever it throws (a library's exception, memory
// running out) becomes an error answer instead of crossing to the page.
template <class Body>
Reply guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      return Reply::failure("internal error: " + valid_utf8(e.what()));
    } catch (...) {
    }
  } catch (...) {
  }
  return Reply{false, nullptr, {}};
}

// Called exactly once, from any thread; the front that owns the call hands it
// back to the page in its own way.
using Responder = std::function<void(Reply)>;

// A channel the page created for one call; messages sent on it reach the
// page in order and before the call's answer.
struct ChannelRef {
  std::uint64_t id = 0;
};

struct Invocation {
  std::string command;
  ParsedJson args;  // one JSON object keyed by argument name
  Responder respond;
};

}  // namespace station
