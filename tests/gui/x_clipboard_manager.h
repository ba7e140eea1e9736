// A minimal clipboard manager for a virtual display: when a program that
// owns the clipboard asks for its text to be saved (it converts the
// CLIPBOARD_MANAGER selection to SAVE_TARGETS, as toolkits do on exit), the
// manager takes the text (UTF8_STRING) and goes on serving it as the
// clipboard's owner after the program has gone. That is what a desktop's
// clipboard manager does; nothing else of one is here.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace pelorin::test {

class ClipboardManager {
 public:
  // Starts serving on display (":N") in a thread of its own. Started() is
  // false when the display or the X library cannot be opened.
  explicit ClipboardManager(const std::string& display);
  ~ClipboardManager();
  ClipboardManager(const ClipboardManager&) = delete;
  ClipboardManager& operator=(const ClipboardManager&) = delete;

  bool Started() const { return started_; }
  // How many times a program handed its clipboard over.
  int Saves() const { return saves_; }
  // The text handed over last (read after Saves() has grown).
  std::string SavedText() const;

 private:
  void Serve();

  struct X;
  std::unique_ptr<X> x_;
  bool started_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> saves_{0};
  std::thread thread_;
};

}  // namespace pelorin::test
