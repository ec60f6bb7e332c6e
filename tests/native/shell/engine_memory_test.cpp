// The station's web context and view settings keep the engine's memory
// down without turning off what the page needs: its scripts, its storage,
// the clipboard and media it may use stay as the engine has them.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/engine_memory.hpp"

namespace station::shell {
namespace {

// The engine's settings and context build style contexts, which need a
// display; without one (ctest run by hand on a console) the tests skip.
bool have_display() { return gtk_init_check(nullptr, nullptr); }

TEST(EngineMemory, TheStationsWebContextKeepsTheSmallestCaches) {
  if (!have_display()) GTEST_SKIP() << "needs an X display";
  WebKitWebContext* web = make_station_web_context();
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(webkit_web_context_get_cache_model(web), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  EXPECT_FALSE(webkit_web_context_is_ephemeral(web));  // the page's storage persists
  g_object_unref(web);
}

TEST(EngineMemory, ViewSettingsDropThePageCacheAndKeepWhatThePageUses) {
  if (!have_display()) GTEST_SKIP() << "needs an X display";
  WebKitSettings* settings = webkit_settings_new();
  WebKitSettings* defaults = webkit_settings_new();
  apply_view_memory_settings(settings);

  EXPECT_FALSE(webkit_settings_get_enable_page_cache(settings));
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  const struct {
    const char* name;
    gboolean (*get)(WebKitSettings*);
  } kept[] = {
      {"javascript", webkit_settings_get_enable_javascript},
      {"javascript markup", webkit_settings_get_enable_javascript_markup},
      {"local storage", webkit_settings_get_enable_html5_local_storage},
      {"database", webkit_settings_get_enable_html5_database},
      {"media", webkit_settings_get_enable_media},
      {"web audio", webkit_settings_get_enable_webaudio},
      {"clipboard access", webkit_settings_get_javascript_can_access_clipboard},
  };
  for (const auto& k : kept) EXPECT_EQ(k.get(settings), k.get(defaults)) << k.name;
  g_object_unref(settings);
  g_object_unref(defaults);
}

}  // namespace
}  // namespace station::shell
