// The picture folder of a run in memory (name -> bytes), with names the
// test makes unwritable and a folder that can be made unusable; and a run
// clock whose time stamp stands still until the test moves it.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "run/relink.h"

namespace pelorin::fakes {

class MemoryFolder : public PictureFolder {
 public:
  std::map<std::string, std::string> files;  // name -> bytes
  std::set<std::string> unwritable;          // names the folder refuses to write
  bool usable = true;                        // false: Prepare finds no folder
  std::string root = "/pictures/";

  std::unique_ptr<FolderHold> Prepare() override {
    return usable ? std::make_unique<FolderHold>() : nullptr;
  }
  FileClaim Claim(const std::string& name) override {
    if (files.count(name)) return FileClaim::kTaken;
    files[name] = "";
    return FileClaim::kClaimed;
  }
  Result Write(const std::string& name, const std::string& bytes) override {
    if (unwritable.count(name)) {
      files.erase(name);
      return Result::Fail(ResultCode::kLocalFile, "refused");
    }
    files[name] = bytes;
    return Result::Ok();
  }
  Result Read(const std::string& name, std::string& bytes) override {
    auto it = files.find(name);
    if (it == files.end()) return Result::Fail(ResultCode::kLocalFile, "no such file");
    bytes = it->second;
    return Result::Ok();
  }
  bool Rename(const std::string& from, const std::string& to) override {
    auto it = files.find(from);
    if (it == files.end()) return false;
    files[to] = std::move(it->second);
    files.erase(from);
    return true;
  }
  void Remove(const std::string& name) override { files.erase(name); }
  std::string PathOf(const std::string& name) const override { return root + name; }
};

class StillClock final : public RunClock {
 public:
  std::string stamp = "20240315143005";
  std::string TimeStamp() override { return stamp; }
};

}  // namespace pelorin::fakes
