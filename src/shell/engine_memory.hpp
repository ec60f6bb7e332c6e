#pragma once
// How much memory the browser engine keeps for the station's one page. The
// station shows one page of its own, served from its own scheme, for a
// whole shift: no history to go back in, no pages of others to keep ready,
// so the engine's caches for browsing are memory held for nothing. The
// page's scripts, its storage, the station's schemes and its call handler
// are not touched.
#include <webkit2/webkit2.h>

namespace station::shell {

// The web context for the station's window: the smallest cache model, and
// memory pressure limits for its web process. Call before any other web
// context or website data manager is made: it also sets the limits of the
// network process, which apply only to processes started afterwards.
WebKitWebContext* make_station_web_context();

// The view's settings that keep memory down: drawn by the CPU, no page
// cache. Call before the view loads its page.
void apply_view_memory_settings(WebKitSettings* settings);

}  // namespace station::shell
