/*
 * Turns JSON into text for the page and, when that fails, hands over a fixed text in its place.
 */
#include "bridge/wire.hpp"

namespace station::bridge {
namespace {

bool dump_into(const Json& value, bool ascii, std::string& out) noexcept {
  try {
    out = value.dump(-1, ' ', ascii, Json::error_handler_t::replace);
    return true;
  } catch (...) {  // out of memory
    return false;
  }
}

}  // namespace

std::string envelope_text(const Json& envelope) noexcept {
  std::string out;
  if (dump_into(envelope, false, out)) return out;
  // Still a complete envelope, so the page sees a failed call and not broken JSON.
  return R"({"ok":false,"error":"the answer could not be written"})";
}

std::string message_text(const Json& message, bool ascii) noexcept {
  std::string out;
  if (dump_into(message, ascii, out)) return out;
  return "null";
}

}  // namespace station::bridge
