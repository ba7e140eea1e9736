/*
 * Acts as the source side of an XDND drop over its own X connection. It loads libX11 through
 * XLibrary, reads the target's XdndAware version, and creates a 1x1 window that owns XdndSelection
 * and holds the files as a text/uri-list. It then sends XdndEnter and XdndPosition and runs one
 * event loop. That loop answers XdndStatus with XdndDrop or XdndLeave, serves the target's
 * SelectionRequest for the list, and ends on XdndFinished or after 20 seconds. The display is
 * closed by XLibrary's destructor, because it is stored in xl.display.
 */
#include "x_drop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/x_library.h"

namespace pelorin::test {
namespace {

using X = XLibrary;

// A file URI of path: every byte but the unreserved ones and "/" escaped.
std::string FileUri(const std::string& path) {
  std::string uri = "file://";
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      // Room for "%", two hex digits and the NUL that snprintf writes.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri;
}

}  // namespace

bool DropFiles(const std::string& display, unsigned long window, int x, int y,
               const std::vector<std::string>& paths, std::string& error) {
  X xl;
  if (!xl.Load()) {
    error = "libX11 cannot be loaded";
    return false;
  }
  Display* d = xl.display = xl.XOpenDisplay(display.c_str());
  if (d == nullptr) {
    error = "display " + display + " cannot be opened";
    return false;
  }
  const auto atom = [&](const char* name) { return xl.XInternAtom(d, name, False); };
  const Atom aware = atom("XdndAware"), enter = atom("XdndEnter"), position = atom("XdndPosition"),
             status = atom("XdndStatus"), drop = atom("XdndDrop"), finished = atom("XdndFinished"),
             leave = atom("XdndLeave"), selection = atom("XdndSelection"),
             copy = atom("XdndActionCopy"), uriList = atom("text/uri-list");

  // The version the target speaks, from its XdndAware property.
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  long version = 0;
  // Asks for one 32-bit item; Xlib hands format-32 data back as longs, hence the read as long.
  if (xl.XGetWindowProperty(d, window, aware, 0, 1, False, AnyPropertyType, &type, &format, &count,
                            &after, &data) == Success &&
      data != nullptr && count == 1) {
    version = *reinterpret_cast<long*>(data);
  }
  if (data != nullptr) xl.XFree(data);
  // A target without the property, or with a version below 3, is refused; above 5 the version is
  // lowered to 5, the highest this source speaks.
  if (version < 3) {
    error = "the window takes no drops (no XdndAware)";
    return false;
  }
  if (version > 5) version = 5;

  const Window root = xl.XDefaultRootWindow(d);
  // The source window's id goes in l[0] of every message, and owning XdndSelection brings the
  // target's conversion requests here.
  const Window source = xl.XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  xl.XSetSelectionOwner(d, selection, source, CurrentTime);
  std::string list;
  for (const std::string& path : paths) list += FileUri(path) + "\r\n";

  // Each message goes straight to the target window with no event mask and is flushed so it leaves
  // at once.
  const auto send = [&](Atom message, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = message;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(source);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    xl.XSendEvent(d, window, False, NoEventMask, &e);
    xl.XFlush(d);
  };
  int rootX = 0;
  int rootY = 0;
  Window child = 0;
  // XdndPosition carries root-window coordinates, so (x, y) is translated from the target window.
  xl.XTranslateCoordinates(d, window, root, x, y, &rootX, &rootY, &child);
  // The version sits in the high byte of l[1], and l[2] names the first offered type.
  send(enter, version << 24, static_cast<long>(uriList), 0, 0);
  // The position packs x into the high 16 bits and y into the low ones: (100, 40) gives
  // 0x00640028. l[4] asks for a copy.
  send(position, 0, (static_cast<long>(rootX) << 16) | rootY, CurrentTime, static_cast<long>(copy));

  // Status, then (after the drop) the requests for the list and Finished.
  enum { kPositioned, kDropped, kDone } stage = kPositioned;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool ok = false;
  while (stage != kDone) {
    if (std::chrono::steady_clock::now() > deadline) {
      error = stage == kPositioned ? "no XdndStatus from the window"
                                   : "no XdndFinished from the window";
      break;
    }
    if (xl.XPending(d) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    XEvent e{};
    xl.XNextEvent(d, &e);
    if (e.type == ClientMessage && e.xclient.message_type == status && stage == kPositioned) {
      // Bit 0 of l[1] says whether the target accepts; on refusal the drag is ended with
      // XdndLeave.
      if ((e.xclient.data.l[1] & 1) == 0) {
        send(leave, 0, 0, 0, 0);
        error = "the window refuses the drop";
        break;
      }
      send(drop, 0, CurrentTime, 0, 0);
      stage = kDropped;
    } else if (e.type == ClientMessage && e.xclient.message_type == finished) {
      // Only version 5 reports success in bit 0 of XdndFinished, so for earlier versions the
      // message alone counts as done.
      ok = version < 5 || (e.xclient.data.l[1] & 1) != 0;
      if (!ok) error = "the window did not take the drop";
      stage = kDone;
    } else if (e.type == SelectionRequest) {
      const XSelectionRequestEvent& request = e.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = request.requestor;
      reply.xselection.selection = request.selection;
      reply.xselection.target = request.target;
      reply.xselection.time = request.time;
      reply.xselection.property = None;
      // Only a text/uri-list request that names a property is filled; any other gets property
      // None, the refusal.
      if (request.target == uriList && request.property != None) {
        xl.XChangeProperty(d, request.requestor, request.property, uriList, 8, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(list.data()),
                           static_cast<int>(list.size()));
        reply.xselection.property = request.property;
      }
      xl.XSendEvent(d, request.requestor, False, NoEventMask, &reply);
      xl.XFlush(d);
    }
  }
  // Reached on success, refusal and timeout alike.
  xl.XDestroyWindow(d, source);
  xl.XFlush(d);
  return ok;
}

}  // namespace pelorin::test
