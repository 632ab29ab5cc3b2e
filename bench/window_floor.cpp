// The floor of bench_startup: a bare GTK window with a WebKit view (default settings) loading a
// built page folder from disk, nothing else.
//
//   bench_window_floor <page folder>
//
// With SORVANTI_BENCH_EXIT_ON_LOAD set it prints "page loaded" when the page has first finished
// loading and ends, as the program does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("page loaded\n");
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_window_floor <page folder>\n");
    return 2;
  }
  std::string uri = "file://" + std::filesystem::absolute(std::filesystem::path(argv[1]) / "index.html").string();
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (std::getenv("SORVANTI_BENCH_EXIT_ON_LOAD") != nullptr) {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  }
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
