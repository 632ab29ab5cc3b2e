// The floor of bench_startup: a bare GTK window with a WebKit view (default settings) loading a
// built page folder, nothing else. The page asks for its script and stylesheet by absolute path
// ("/assets/..."), which a file:// address cannot give it, so the folder is served through a
// URI scheme of this program's own (a few lines of GIO, no code of the application), registered
// as the application registers its own: secure and CORS-enabled, which module scripts need.
//
//   bench_window_floor <page folder>
//
// With SORVANTI_BENCH_EXIT_ON_LOAD set it prints "page loaded: N resources, M failed" when the
// page has first finished loading and ends, as the program does; every resource that failed is
// printed before it ("resource failed: <address>").
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kScheme = "floor";
constexpr const char* kOrigin = "floor://localhost";

std::filesystem::path g_root;
int g_resources = 0;
int g_failed = 0;

const char* content_type(const std::string& path) {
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

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  // The folder's own files only.
  std::filesystem::path file = (g_root / path.substr(1)).lexically_normal();
  auto rel = file.lexically_relative(g_root);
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

void on_resource_failed(WebKitWebResource* resource, GError*, gpointer) {
  ++g_failed;
  std::printf("resource failed: %s\n", webkit_web_resource_get_uri(resource));
  std::fflush(stdout);
}

void on_resource_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
  ++g_resources;
  g_signal_connect(resource, "failed", G_CALLBACK(on_resource_failed), nullptr);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("page loaded: %d resources, %d failed\n", g_resources, g_failed);
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_window_floor <page folder>\n");
    return 2;
  }
  g_root = std::filesystem::absolute(std::filesystem::path(argv[1])).lexically_normal();
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_started), nullptr);
  if (std::getenv("SORVANTI_BENCH_EXIT_ON_LOAD") != nullptr) {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  }
  std::string uri = std::string(kOrigin) + "/index.html";
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
