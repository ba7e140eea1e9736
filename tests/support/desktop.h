// Child processes and a virtual X display for tests that drive a window:
// a long-running child with its output in a file, short commands (xdotool,
// xclip, import) whose output is returned, and an Xvfb the test starts itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::test {

// A child process with its standard output and error in a file; killed
// (SIGTERM, then SIGKILL) by the destructor.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& outPath);
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  // Waits up to limit for the child to end; its exit status, or -1 when it
  // is still running or was killed by a signal.
  int WaitExit(std::chrono::milliseconds limit);
  // True while it runs.
  bool Running();
  void Stop();
  // Ends it at once (SIGKILL), as a power cut would, and reaps it.
  void Kill();

 private:
  pid_t pid_ = -1;
};

// Runs a short command (xdotool, xclip, import) and returns its standard
// output; exit status in *status.
std::string Command(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, int* status = nullptr,
                    const std::string& input = "");

// Starts Xvfb on a free display number, found with -displayfd; stops it when
// destroyed. Name() is empty when it did not start.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  const std::string& Name() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Polls condition every 100 ms until it holds or limit has passed; its last
// value.
template <typename F>
bool WaitFor(F condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

}  // namespace pelorin::test
