/*
 * Start only queues a copy of the request under its id, and each Wait performs the oldest queued
 * exchange to its end over the one HttpTransport and hands out that single result. With nothing
 * queued, Wait sleeps until the deadline in slices of at most kWaitHookInterval and asks the hook
 * between them. When Perform returns kAborted, stopAsked_ is set and every exchange still queued
 * is handed out failed with kAborted in the same call.
 */
#include "platform/transfer_runner.h"

#include <algorithm>
#include <thread>

namespace pelorin::platform {

SerialTransferRunner::SerialTransferRunner(ProxyChoice proxy) {
  transport_.SetProxy(std::move(proxy));
}

void SerialTransferRunner::Start(TransferId id, const HttpRequest& request) {
  queued_.emplace_back(id, request);
}

void SerialTransferRunner::SetWaitHook(WaitHook hook) {
  // hook_ serves the idle sleep in Wait; the transport gets the same hook for the waits inside
  // Perform.
  hook_ = hook;
  transport_.SetWaitHook(std::move(hook));
}

std::vector<FinishedTransfer> SerialTransferRunner::Wait(TimePoint deadline) {
  std::vector<FinishedTransfer> finished;
  if (queued_.empty()) {
    // Nothing to move: sleep in short slices so the hook keeps being heard.
    while (std::chrono::steady_clock::now() < deadline) {
      if (hook_ && !hook_()) {
        stopAsked_ = true;
        break;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(left, kWaitHookInterval));
    }
    return finished;
  }
  auto [id, request] = std::move(queued_.front());
  queued_.pop_front();
  finished.push_back({id, transport_.Perform(request)});
  if (finished.back().response.error == TransportError::kAborted) {
    stopAsked_ = true;
    // The user quit: nothing queued goes out any more.
    for (auto& [queuedId, unused] : queued_) {
      HttpResponse aborted;
      aborted.error = TransportError::kAborted;
      aborted.errorText =
          std::string(TransportErrorName(aborted.error)) + ": stopped while waiting";
      finished.push_back({queuedId, std::move(aborted)});
    }
    queued_.clear();
  }
  return finished;
}

}  // namespace pelorin::platform
