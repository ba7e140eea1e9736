#include "x_clipboard_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>

#include "support/x_library.h"

namespace pelorin::test {

// The manager's connection and its state.
struct ClipboardManager::X : XLibrary {
  Window window = 0;
  Atom clipboard = 0, manager = 0, saveTargets = 0, utf8 = 0, targets = 0, property = 0;
  std::string text;
  bool owner = false;

  // Answers a SelectionRequest: property set, or refused (None).
  void Notify(const XSelectionRequestEvent& request, Atom answer) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = answer;
    reply.xselection.time = request.time;
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
  }
};

ClipboardManager::ClipboardManager(const std::string& display) : x_(std::make_unique<X>()) {
  if (!x_->Load()) return;
  x_->display = x_->XOpenDisplay(display.c_str());
  if (x_->display == nullptr) return;
  Display* d = x_->display;
  x_->window = x_->XCreateSimpleWindow(d, x_->XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  x_->clipboard = x_->XInternAtom(d, "CLIPBOARD", False);
  x_->manager = x_->XInternAtom(d, "CLIPBOARD_MANAGER", False);
  x_->saveTargets = x_->XInternAtom(d, "SAVE_TARGETS", False);
  x_->utf8 = x_->XInternAtom(d, "UTF8_STRING", False);
  x_->targets = x_->XInternAtom(d, "TARGETS", False);
  x_->property = x_->XInternAtom(d, "PELORIN_SAVED", False);
  x_->XSetSelectionOwner(d, x_->manager, x_->window, CurrentTime);
  x_->XFlush(d);
  started_ = true;
  thread_ = std::thread([this] { Serve(); });
}

ClipboardManager::~ClipboardManager() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string ClipboardManager::SavedText() const {
  return x_->text;
}

void ClipboardManager::Serve() {
  X& x = *x_;
  Display* d = x.display;
  // The save request waiting for the clipboard's text.
  bool saving = false;
  XSelectionRequestEvent pending{};
  while (!stop_) {
    // Once the program that handed its text over has let the clipboard go
    // (it ended), the manager owns it.
    if (!x.text.empty() && !x.owner && x.XGetSelectionOwner(d, x.clipboard) == None) {
      x.XSetSelectionOwner(d, x.clipboard, x.window, CurrentTime);
      x.owner = true;
      x.XFlush(d);
    }
    if (x.XPending(d) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    XEvent event{};
    x.XNextEvent(d, &event);
    if (event.type == SelectionRequest) {
      const XSelectionRequestEvent& request = event.xselectionrequest;
      if (request.selection == x.manager && request.target == x.saveTargets && !saving) {
        // Fetch the text from the clipboard's owner, then answer.
        saving = true;
        pending = request;
        x.XConvertSelection(d, x.clipboard, x.utf8, x.property, x.window, request.time);
      } else if (request.selection == x.clipboard && x.owner && request.target == x.utf8) {
        x.XChangeProperty(d, request.requestor, request.property, x.utf8, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(x.text.data()),
                          static_cast<int>(x.text.size()));
        x.Notify(request, request.property);
      } else if (request.selection == x.clipboard && x.owner && request.target == x.targets) {
        const Atom offered[] = {x.targets, x.utf8};
        x.XChangeProperty(d, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(offered), 2);
        x.Notify(request, request.property);
      } else {
        x.Notify(request, None);
      }
    } else if (event.type == SelectionNotify && saving) {
      bool saved = false;
      if (event.xselection.property != None) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (x.XGetWindowProperty(d, x.window, x.property, 0, 1 << 24, True, AnyPropertyType, &type,
                                 &format, &count, &after, &data) == Success &&
            data != nullptr) {
          x.text.assign(reinterpret_cast<char*>(data), count);
          x.XFree(data);
          ++saves_;
          saved = true;
        }
      }
      x.Notify(pending, saved ? pending.property : None);
      saving = false;
    } else if (event.type == SelectionClear && event.xselectionclear.selection == x.clipboard) {
      x.owner = false;
    }
    x.XFlush(d);
  }
}

}  // namespace pelorin::test
