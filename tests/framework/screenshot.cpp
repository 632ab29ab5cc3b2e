// Saves a PNG of the whole X screen: sorvanti_screenshot FILE.png
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  // GTK is initialised only once the argument count is right, and gtk_init_check returns false
  // without a display instead of ending the program, so both cases reach the usage text and status
  // 2.
  if (argc != 2 || !gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "usage: sorvanti_screenshot FILE.png (needs a display)\n");
    return 2;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot) return 1;
  GError* err = nullptr;
  bool ok = gdk_pixbuf_save(shot, argv[1], "png", &err, nullptr);
  if (!ok) std::fprintf(stderr, "%s\n", err ? err->message : "cannot save");
  g_object_unref(shot);
  return ok ? 0 : 1;
}
