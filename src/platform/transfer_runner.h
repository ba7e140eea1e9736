// Transfer runners: HTTP exchanges started now and collected later, so that
// one thread can keep several in flight.
//
// A runner starts exchanges (Start) and hands each one's response out once it
// has ended (Wait). Wait blocks, calling the runner's wait hook at least every
// kWaitHookInterval, until an exchange ends or its deadline passes; the hook
// returning false (the user quits) ends every exchange in progress with
// TransportError::kAborted. Waiting with nothing in flight is how a caller
// sleeps while staying responsive.
//
// The runner only moves bytes: how many exchanges run at once, which host
// gets what when, and whether a failure is tried again are the caller's
// decisions. MakeTransferRunner gives the platform's runner: every started
// exchange in flight at once over one curl multi handle on Linux, one at a
// time over HttpTransport on Windows (SerialTransferRunner).
//
// A runner belongs to the thread that made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "platform/http_transport.h"

namespace pelorin::platform {

// The caller's name for an exchange it started.
using TransferId = std::uint64_t;

struct FinishedTransfer {
  TransferId id = 0;
  // As HttpTransport::Perform gives it: a failed exchange has status 0.
  HttpResponse response;
};

class TransferRunner {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~TransferRunner() = default;

  // Starts request under id (ids of exchanges in flight are distinct). The
  // request is copied, but its body is not: the bytes request.body views
  // must stay alive until Wait has handed out this exchange. A request that
  // cannot be sent is handed out, failed, by the next Wait.
  virtual void Start(TransferId id, const HttpRequest& request) = 0;

  // Exchanges started and not yet handed out.
  virtual std::size_t InFlight() const = 0;

  // Blocks until at least one exchange has ended or deadline has passed,
  // calling the wait hook meanwhile; returns the exchanges that ended (none
  // when the deadline came first). Once the hook has returned false, every
  // exchange in flight is handed out with kAborted and the call returns.
  virtual std::vector<FinishedTransfer> Wait(TimePoint deadline) = 0;

  // Ends every exchange in flight without handing any out; afterwards no
  // started request's bytes are touched.
  virtual void CancelAll() = 0;

  // Sets the hook called while Wait waits (empty: none).
  virtual void SetWaitHook(WaitHook hook) = 0;

  // True once the wait hook has returned false, also when nothing was in
  // flight then (a wait for a pace or a backoff): the user asked to stop.
  virtual bool StopAsked() const = 0;
};

// One exchange at a time over an HttpTransport (its connections are kept
// between exchanges): Wait performs the oldest started exchange to its end.
// The portable runner, and the Windows one.
class SerialTransferRunner final : public TransferRunner {
 public:
  explicit SerialTransferRunner(ProxyChoice proxy = {});
  void Start(TransferId id, const HttpRequest& request) override;
  std::size_t InFlight() const override { return queued_.size(); }
  std::vector<FinishedTransfer> Wait(TimePoint deadline) override;
  void CancelAll() override { queued_.clear(); }
  void SetWaitHook(WaitHook hook) override;
  bool StopAsked() const override { return stopAsked_; }

 private:
  HttpTransport transport_;
  WaitHook hook_;
  bool stopAsked_ = false;
  std::deque<std::pair<TransferId, HttpRequest>> queued_;
};

// The platform's runner with hook as its wait hook, its exchanges going
// through proxy (those that name no proxy of their own). Never null.
std::unique_ptr<TransferRunner> MakeTransferRunner(WaitHook hook, ProxyChoice proxy = {});

}  // namespace pelorin::platform
