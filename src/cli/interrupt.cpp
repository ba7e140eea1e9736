#include "cli/interrupt.h"

#include <pthread.h>
#include <unistd.h>

#include "platform/message_pump.h"

namespace pelorin {

InterruptWatcher::InterruptWatcher(platform::MessagePump& pump) : pump_(pump) {
  sigemptyset(&watched_);
  sigaddset(&watched_, SIGINT);
  sigaddset(&watched_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &watched_, &previous_);
  thread_ = std::thread([this] {
    for (;;) {
      int sig = 0;
      if (sigwait(&watched_, &sig) != 0) continue;
      if (stopping_.load()) return;
      int none = 0;
      if (!signal_.compare_exchange_strong(none, sig)) _exit(128 + sig);  // asked twice
      pump_.RequestQuit();
    }
  });
}

InterruptWatcher::~InterruptWatcher() {
  stopping_.store(true);
  // Wakes the watching thread; with stopping_ set it takes this as the end.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace pelorin
