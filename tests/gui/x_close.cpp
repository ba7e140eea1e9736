#include "x_close.h"

#include <X11/Xlib.h>
#include <dlfcn.h>

namespace pelorin::test {

bool SendCloseRequest(const std::string& display, unsigned long window) {
  // The X library is loaded at run time: it is always there beside the
  // window toolkit, and the test needs nothing else of it.
  void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (x11 == nullptr) return false;
  auto open = reinterpret_cast<Display* (*)(const char*)>(dlsym(x11, "XOpenDisplay"));
  auto intern = reinterpret_cast<Atom (*)(Display*, const char*, Bool)>(dlsym(x11, "XInternAtom"));
  auto send =
      reinterpret_cast<Status (*)(Display*, Window, Bool, long, XEvent*)>(dlsym(x11, "XSendEvent"));
  auto flush = reinterpret_cast<int (*)(Display*)>(dlsym(x11, "XFlush"));
  auto close = reinterpret_cast<int (*)(Display*)>(dlsym(x11, "XCloseDisplay"));
  bool sent = false;
  if (open && intern && send && flush && close) {
    if (Display* d = open(display.c_str())) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = intern(d, "WM_PROTOCOLS", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(intern(d, "WM_DELETE_WINDOW", False));
      event.xclient.data.l[1] = CurrentTime;
      sent = send(d, window, False, NoEventMask, &event) != 0;
      flush(d);
      close(d);
    }
  }
  dlclose(x11);
  return sent;
}

}  // namespace pelorin::test
