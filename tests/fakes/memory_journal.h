// A journal in memory: what earlier runs stored, by source and by hash.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "run/picture_journal.h"

namespace pelorin::fakes {

class MemoryJournal final : public PictureJournal {
 public:
  std::map<std::string, std::string> bySource;  // source -> public address
  std::map<std::string, std::string> byHash;    // hash -> public address
  std::vector<JournalEntry> recorded;

  std::string AddressOf(const std::string& source) override {
    auto it = bySource.find(source);
    return it == bySource.end() ? "" : it->second;
  }
  std::string AddressOfContent(const std::string& hash) override {
    auto it = byHash.find(hash);
    return it == byHash.end() ? "" : it->second;
  }
  bool Record(const JournalEntry& entry) override {
    recorded.push_back(entry);
    bySource[entry.source] = entry.publicAddress;
    byHash.emplace(entry.hash, entry.publicAddress);
    return true;
  }
};

}  // namespace pelorin::fakes
