// What the window floors share (and nothing of the program's): a page folder served through a
// URI scheme of the floor's own, registered as the program registers its own scheme (secure and
// CORS-enabled, which module scripts need).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace bench_floor {

inline constexpr const char* kScheme = "floor";
inline constexpr const char* kOrigin = "floor://localhost";

inline const char* content_type(const std::string& path) {
  auto ends = [&](const char* suffix) {
    std::size_t n = std::strlen(suffix);
    return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

// `root` is the page folder (a std::filesystem::path that outlives the web context).
inline void serve(WebKitURISchemeRequest* request, gpointer root_ptr) {
  const auto& root = *static_cast<const std::filesystem::path*>(root_ptr);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  // The folder's own files only.
  std::filesystem::path file = (root / path.substr(1)).lexically_normal();
  auto rel = file.lexically_relative(root);
  GError* error = nullptr;
  gchar* data = nullptr;
  gsize size = 0;
  if (rel.empty() || *rel.begin() == ".." || !g_file_get_contents(file.c_str(), &data, &size, &error)) {
    if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), content_type(path));
  g_object_unref(stream);
}

inline void register_scheme(WebKitWebContext* context, const std::filesystem::path* root) {
  webkit_web_context_register_uri_scheme(context, kScheme, serve, const_cast<std::filesystem::path*>(root), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace bench_floor
