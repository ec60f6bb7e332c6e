#pragma once
// The arguments an event goes to the page with: its handler and its message
// text, as the one delivery function reads them.

#include <glib.h>

#include <cstdint>
#include <string>

namespace station::shell {

// An `a{sv}` of `handler` (a double, as the page's numbers are) and
// `message`, owned by the caller, who unrefs it once the call is made: the
// engine's call takes no reference of its own, so arguments left floating
// are never freed — one set per scan, kept for the program's life.
GVariant* event_arguments(std::uint64_t handler, const std::string& message);

}  // namespace station::shell
