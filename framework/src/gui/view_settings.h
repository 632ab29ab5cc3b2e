// What the web view of a single local page leaves out: the page comes from memory and never
// navigates away, so there is nothing worth caching between pages or loading ahead.
#pragma once

#include <webkit2/webkit2.h>

namespace fw::detail {

// The context's cache model (a document viewer's: the smallest memory cache).
void configure_web_context(WebKitWebContext* context);
// No back/forward page cache, and no hardware-accelerated compositing.
void configure_view_settings(WebKitSettings* settings);

}  // namespace fw::detail
