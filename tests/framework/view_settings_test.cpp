/*
 * Checks that the window's two configuration helpers change a fresh WebKit context and settings
 * object from their defaults to the low-memory choices, with no window or page opened.
 */
#include <gtest/gtest.h>

#include "gui/view_settings.h"

// What WebKit, GLib and D-Bus keep for the life of the process is theirs, not a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its unmangled name; each line is matched against the frames
  // of a leak's allocation stack.
  return "leak:libwebkit2gtk\nleak:libjavascriptcoregtk\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
         "leak:libdbus-1\n";
}

TEST(ViewSettings, TheLocalPageKeepsNoPageCacheNoCompositorAndTheSmallestMemoryCache) {
  WebKitWebContext* context = webkit_web_context_new();
  // The default must differ from the wanted value, or the check after the call would pass even if
  // the call did nothing.
  ASSERT_NE(webkit_web_context_get_cache_model(context), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  fw::detail::configure_web_context(context);
  EXPECT_EQ(webkit_web_context_get_cache_model(context), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSettings* settings = webkit_settings_new();
  ASSERT_TRUE(webkit_settings_get_enable_page_cache(settings));
  ASSERT_NE(webkit_settings_get_hardware_acceleration_policy(settings), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  fw::detail::configure_view_settings(settings);
  EXPECT_FALSE(webkit_settings_get_enable_page_cache(settings));
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_object_unref(settings);
  g_object_unref(context);
}
