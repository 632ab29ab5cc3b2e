// The floor of bench_startup: a bare GTK window with a WebKit view (default settings) loading a
// built page folder, nothing else. The page asks for its script and stylesheet by absolute path
// ("/assets/..."), which a file:// address cannot give it, so the folder is served through a
// URI scheme of the floors' own (floor_scheme.h: a few lines of GIO, no code of the
// application), registered as the application registers its own.
//
//   bench_window_floor <page folder>
//
// With SORVANTI_BENCH_EXIT_ON_LOAD set it prints "page loaded: N resources, M failed" when the
// page has first finished loading and ends, as the program does; every resource that failed is
// printed before it ("resource failed: <address>").
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "floor_scheme.h"

namespace {

std::filesystem::path g_root;
int g_resources = 0;
int g_failed = 0;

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
  bench_floor::register_scheme(webkit_web_context_get_default(), &g_root);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_started), nullptr);
  if (std::getenv("SORVANTI_BENCH_EXIT_ON_LOAD") != nullptr) {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  }
  std::string uri = std::string(bench_floor::kOrigin) + "/index.html";
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
