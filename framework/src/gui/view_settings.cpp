#include "gui/view_settings.h"

namespace fw::detail {

void configure_web_context(WebKitWebContext* context) {
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void configure_view_settings(WebKitSettings* settings) { webkit_settings_set_enable_page_cache(settings, FALSE); }

}  // namespace fw::detail
