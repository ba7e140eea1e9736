// A TransferRunner on simulated time: every exchange ends `latency` after it
// starts, answered by `answer`, and Wait moves the clock straight to the
// next end (or to the deadline), so tests of pacing and backoff run at once
// and tell exact times. onWait, when set, runs at the start of every Wait:
// what a front end would do while the run waits (quit, edit, start another
// run).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/http_transport.h"
#include "platform/transfer_runner.h"
#include "run/transfer_engine.h"

namespace pelorin::fakes {

class SimulatedRunner final : public platform::TransferRunner {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using milliseconds = std::chrono::milliseconds;

  struct Sent {
    platform::HttpRequest request;
    // The body as sent (the request's own view ends with the exchange).
    std::string body;
    milliseconds at;
  };

  SimulatedRunner() : start_(TimePoint() + std::chrono::hours(1)), now_(start_) {}

  TimePoint now() const { return now_; }
  milliseconds Elapsed() const { return std::chrono::duration_cast<milliseconds>(now_ - start_); }

  void Start(platform::TransferId id, const platform::HttpRequest& request) override {
    sent.push_back({request, std::string(request.body), Elapsed()});
    const std::string host = HostOf(request.url);
    flights_[id] = {sent.size() - 1, host};
    ++perHost_[host];
    maxInFlight = std::max(maxInFlight, static_cast<int>(flights_.size()));
    maxPerHost = std::max(maxPerHost, perHost_[host]);
    ends_.emplace(now_ + latency, id);
  }
  std::size_t InFlight() const override { return flights_.size(); }
  std::vector<platform::FinishedTransfer> Wait(TimePoint deadline) override {
    if (onWait) onWait();
    std::vector<platform::FinishedTransfer> done;
    if (ends_.empty() || ends_.begin()->first > deadline) {
      now_ = std::max(now_, deadline);
      return done;
    }
    now_ = std::max(now_, ends_.begin()->first);
    while (!ends_.empty() && ends_.begin()->first <= now_) {
      const platform::TransferId id = ends_.begin()->second;
      ends_.erase(ends_.begin());
      const Flight flight = flights_[id];
      flights_.erase(id);
      --perHost_[flight.host];
      done.push_back({id, answer(sent[flight.sent])});
    }
    return done;
  }
  void CancelAll() override {
    flights_.clear();
    ends_.clear();
  }
  void SetWaitHook(platform::WaitHook) override {}
  bool StopAsked() const override { return stopAsked; }

  bool stopAsked = false;
  std::function<platform::HttpResponse(const Sent&)> answer;
  std::function<void()> onWait;
  milliseconds latency{100};
  std::vector<Sent> sent;
  int maxInFlight = 0;
  int maxPerHost = 0;

 private:
  struct Flight {
    std::size_t sent;
    std::string host;
  };
  TimePoint start_;
  TimePoint now_;
  std::map<platform::TransferId, Flight> flights_;
  std::map<std::string, int> perHost_;
  std::multimap<TimePoint, platform::TransferId> ends_;
};

// A response of status with body and header lines.
inline platform::HttpResponse Status(int status, std::string body = "", std::string headers = "") {
  platform::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

}  // namespace pelorin::fakes
