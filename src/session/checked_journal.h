// A journal whose answers are checked against the store: a picture moved by
// an earlier run whose object has since been removed (by "pelorin delete",
// or by hand in the bucket) must be moved again, not linked to a dead
// address.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_transport.h"
#include "run/picture_journal.h"

namespace pelorin {

// Whether public addresses still answer, asked once each per run with HEAD
// requests (several at once), and remembered for the rest of the run. An
// address counts as gone only when its host answers 404 or 410: a host that
// cannot be reached, or refuses, says nothing about the object.
class AddressCheck {
 public:
  // jobs: how many requests at once (at least 1); timeout: for each whole
  // request; proxy: the proxies the requests go through.
  AddressCheck(int jobs, std::chrono::milliseconds timeout, platform::ProxyChoice proxy = {});

  // Asks about each address not asked yet, jobs at a time; returns when all
  // have answered or timed out.
  void CheckAll(const std::vector<std::string>& addresses);

  // Whether the object at address is gone (asked now if it was not yet).
  bool Gone(const std::string& address);

 private:
  bool Ask(const std::string& address) const;

  int jobs_;
  std::chrono::milliseconds timeout_;
  platform::ProxyChoice proxy_;
  std::mutex mutex_;
  std::map<std::string, bool> gone_;
};

// inner's answers, less those whose address check finds gone: forget is
// told the address (so that inner drops what it knew of it), and the run
// moves the picture again and records its new copy. Records go to inner.
// inner and check must outlive it.
class CheckedJournal final : public PictureJournal {
 public:
  using Forget = std::function<void(const std::string& publicAddress)>;
  CheckedJournal(PictureJournal& inner, AddressCheck& check, Forget forget)
      : inner_(inner), check_(check), forget_(std::move(forget)) {}

  std::string AddressOf(const std::string& source) override;
  std::string AddressOfContent(const std::string& hash) override;
  bool Record(const JournalEntry& entry) override { return inner_.Record(entry); }

  // How many answers were withheld because their object is gone.
  int GoneCount() const { return gone_; }

 private:
  std::string Checked(std::string address);

  PictureJournal& inner_;
  AddressCheck& check_;
  Forget forget_;
  int gone_ = 0;
};

}  // namespace pelorin
