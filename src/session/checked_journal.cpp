/*
 * Wraps a PictureJournal so that an address it recalls is returned only while the public object
 * still answers, and keeps a run-wide record of which addresses are gone. AddressCheck records
 * each address the first time it sees it, then sends HEAD requests from a shared pool of threads.
 * CheckedJournal passes every lookup through Checked. An address found gone is counted, passed to
 * forget, and replaced by the empty text, so the caller moves the picture again.
 */
#include "session/checked_journal.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/http_transport.h"

namespace pelorin {

// A jobs value of zero or less still allows one request at a time.
AddressCheck::AddressCheck(int jobs, std::chrono::milliseconds timeout, platform::ProxyChoice proxy)
    : jobs_(std::max(jobs, 1)), timeout_(timeout), proxy_(std::move(proxy)) {}

bool AddressCheck::Ask(const std::string& address) const {
  platform::HttpTransport transport;
  transport.SetProxy(proxy_);
  platform::HttpRequest request;
  request.method = "HEAD";
  request.url = address;
  request.totalTimeout = timeout_;
  // The address a run wrote: its object answers itself, not elsewhere.
  request.followRedirects = false;
  // Caps how much of the response is read.
  request.maxResponseBytes = 1 << 16;
  const platform::HttpResponse response = transport.Perform(request);
  // A transport failure, a redirect or any status other than 404 and 410 counts as still present.
  return response.ok() && (response.status == 404 || response.status == 410);
}

void AddressCheck::CheckAll(const std::vector<std::string>& addresses) {
  std::vector<std::string> todo;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& a : addresses) {
      // Marking an address as not gone before it is asked stops it from being asked twice. Until
      // the answer arrives, Gone on another thread returns false for it. Empty addresses are never
      // asked.
      if (!a.empty() && gone_.emplace(a, false).second) todo.push_back(a);
    }
  }
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // The atomic counter hands each index to exactly one worker.
    for (std::size_t i = next++; i < todo.size(); i = next++) {
      const bool gone = Ask(todo[i]);
      std::lock_guard<std::mutex> lock(mutex_);
      gone_[todo[i]] = gone;
    }
  };
  std::vector<std::thread> workers;
  // The calling thread is one of the workers. For example, jobs 8 with 3 new addresses starts 2
  // threads, and with no new addresses it starts none.
  const auto count = std::min<std::size_t>(static_cast<std::size_t>(jobs_), todo.size());
  for (std::size_t k = 1; k < count; ++k) workers.emplace_back(work);
  work();
  for (std::thread& t : workers) t.join();
}

bool AddressCheck::Gone(const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = gone_.find(address);
    if (found != gone_.end()) return found->second;
  }
  // An address not yet seen is asked on the calling thread.
  CheckAll({address});
  std::lock_guard<std::mutex> lock(mutex_);
  return gone_[address];
}

std::string CheckedJournal::Checked(std::string address) {
  // The empty text, meaning "unknown", passes through unchecked.
  if (address.empty() || !check_.Gone(address)) return address;
  ++gone_;
  if (forget_) forget_(address);
  return {};
}

std::string CheckedJournal::AddressOf(const std::string& source) {
  return Checked(inner_.AddressOf(source));
}

std::string CheckedJournal::AddressOfContent(const std::string& hash) {
  return Checked(inner_.AddressOfContent(hash));
}

}  // namespace pelorin
