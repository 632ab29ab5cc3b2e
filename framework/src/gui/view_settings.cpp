#include "gui/view_settings.h"

namespace fw::detail {

void configure_web_context(WebKitWebContext* context) {
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void configure_view_settings(WebKitSettings* settings) {
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Without the GPU compositor the web process loads no OpenGL driver and keeps no layer
  // buffers (about 70 MiB less); the page has no 3D transforms or canvas that would need it.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace fw::detail
