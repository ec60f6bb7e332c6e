#pragma once
// The text form of what a front hands to its page. Every text that crosses
// to the page is valid UTF-8: a byte that is not (from a file, a path, a
// command name, a parser quoting half a character) is replaced by U+FFFD,
// and writing never throws.
#include <string>

#include "core/commands/json_reader.hpp"

namespace station::bridge {

// The answer envelope as JSON text.
std::string envelope_text(const Json& envelope) noexcept;

// An event or channel message as JSON text; `ascii` escapes everything past
// ASCII (for text placed inside a script).
std::string message_text(const Json& message, bool ascii = false) noexcept;

}  // namespace station::bridge
