// The X library for the test helpers that speak X themselves (the drag
// source, the clipboard manager), loaded at run time: it is always there
// beside the window toolkit, and the tests need only these calls of it.
#pragma once

#include <X11/Xlib.h>
#include <dlfcn.h>

namespace pelorin::test {

struct XLibrary {
  void* library = nullptr;
  Display* display = nullptr;  // the helper's connection, closed with the library

  // clang-format off
#define PELORIN_X_FUNCTIONS(F)                                                             \
  F(XOpenDisplay) F(XCloseDisplay) F(XInternAtom) F(XDefaultRootWindow)                    \
  F(XCreateSimpleWindow) F(XDestroyWindow) F(XSetSelectionOwner) F(XGetSelectionOwner)     \
  F(XConvertSelection) F(XPending) F(XNextEvent) F(XGetWindowProperty) F(XChangeProperty) \
  F(XSendEvent) F(XFlush) F(XFree) F(XTranslateCoordinates)
  // clang-format on
#define PELORIN_X_FIELD(name) decltype(&::name) name = nullptr;
  PELORIN_X_FUNCTIONS(PELORIN_X_FIELD)
#undef PELORIN_X_FIELD

  XLibrary() = default;
  XLibrary(const XLibrary&) = delete;
  XLibrary& operator=(const XLibrary&) = delete;
  ~XLibrary() {
    if (display != nullptr) XCloseDisplay(display);
    if (library != nullptr) dlclose(library);
  }

  // Whether the library and every call above were found.
  bool Load() {
    library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    bool all = true;
#define PELORIN_X_LOAD(name)                                         \
  name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  all = all && name != nullptr;
    PELORIN_X_FUNCTIONS(PELORIN_X_LOAD)
#undef PELORIN_X_LOAD
    return all;
  }
#undef PELORIN_X_FUNCTIONS
};

}  // namespace pelorin::test
