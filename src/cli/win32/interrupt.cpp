// Interrupting a command-line run on Windows: Ctrl-C, Ctrl-Break and the
// console being closed arrive through the console's control handler, which
// the system calls on a thread of its own, without a context: the watcher in
// use is found through the two pointers below. The first asks the watcher's
// message pump to quit; a second ends the process at once.
#include <windows.h>

#include "cli/interrupt.h"
#include "platform/message_pump.h"

namespace pelorin {
namespace {

std::atomic<std::atomic<int>*> g_signal{nullptr};
std::atomic<platform::MessagePump*> g_pump{nullptr};

int SignalOf(DWORD event) {
  return event == CTRL_C_EVENT ? SIGINT : SIGTERM;
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  std::atomic<int>* signal = g_signal.load();
  if (signal == nullptr) return FALSE;  // the system's default: end the process
  const int sig = SignalOf(event);
  int none = 0;
  if (!signal->compare_exchange_strong(none, sig)) ExitProcess(static_cast<UINT>(128 + sig));
  if (platform::MessagePump* pump = g_pump.load()) pump->RequestQuit();
  return TRUE;
}

}  // namespace

InterruptWatcher::InterruptWatcher(platform::MessagePump& pump)
    : pump_(pump), watched_(), previous_() {
  g_pump.store(&pump_);
  g_signal.store(&signal_);
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
}

InterruptWatcher::~InterruptWatcher() {
  SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
  g_signal.store(nullptr);
  g_pump.store(nullptr);
}

}  // namespace pelorin
