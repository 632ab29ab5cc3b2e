// Asks the top-level window with the given title to close, as a window manager's close button
// does (a WM_DELETE_WINDOW message). Exits 0 once it has sent it, 1 when no such window is
// shown (yet), 2 without a display. With --shown it only says whether the window is there (0 or
// 1) and leaves it alone.
//
//   sorvanti_close_window [--shown] TITLE
#include <X11/Xlib.h>

#include <cstring>
#include <string>

namespace {

Window find(Display* d, Window w, const char* title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = std::strcmp(name, title) == 0;
    XFree(name);
    if (match) return w;
  }
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root_ret, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) found = find(d, children[i], title);
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const bool only_look = argc == 3 && std::strcmp(argv[1], "--shown") == 0;
  if (argc < 2 || (argc == 3 && !only_look)) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  Window w = find(d, DefaultRootWindow(d), argv[argc - 1]);
  if (!w || only_look) {
    XCloseDisplay(d);
    return w ? 0 : 1;
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return 0;
}
