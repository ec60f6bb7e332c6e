#include "shell/engine_memory.hpp"

namespace station::shell {
namespace {

// The engine checks its process's memory every `poll_s` seconds and, above
// the conservative share of `limit_mb`, drops what it can build again
// (caches, decoded images, unused heap pages); above the strict share it
// also collects the page's garbage at once. No kill threshold: a web
// process that died mid-shift would take the operator's screen with it.
WebKitMemoryPressureSettings* pressure_settings(guint limit_mb, double conservative, double strict, double poll_s) {
  WebKitMemoryPressureSettings* s = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(s, limit_mb);
  webkit_memory_pressure_settings_set_conservative_threshold(s, conservative);
  webkit_memory_pressure_settings_set_strict_threshold(s, strict);
  webkit_memory_pressure_settings_set_poll_interval(s, poll_s);
  return s;
}

}  // namespace

WebKitWebContext* make_station_web_context() {
  // The network process serves the page's own files and the back office's
  // answers; without settings of its own it never checks its memory.
  WebKitMemoryPressureSettings* network = pressure_settings(100, 0.33, 0.5, 30);
  webkit_website_data_manager_set_memory_pressure_settings(network);
  webkit_memory_pressure_settings_free(network);

  // The web process holds the engine's libraries' data, the page's script
  // heap (with the shift's accepted codes) and what it draws; a steady
  // station needs some 130 MB of its own.
  WebKitMemoryPressureSettings* pressure = pressure_settings(256, 0.4, 0.6, 10);
  auto* web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  // One page of the station's own scheme, never navigated away from: no
  // resource cache, no pages kept for going back.
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return web;
}

void apply_view_memory_settings(WebKitSettings* settings) {
  // The station's screens are flat panels and text: drawn by the CPU they
  // look the same and the engine keeps no compositing buffers and GL
  // stack of its own (about half of the web process's memory).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
}

}  // namespace station::shell
