// Shared pieces of the storage tests that run against the emulator: a client
// on the emulator's account, scratch files, downloads, the request log.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/block/storage_client.h"
#include "support/servers.h"
#include "util/codepage.h"

namespace pelorin::test {

inline StorageClient EmulatorClient() {
  EmulatorProcess& servers = Servers::Get();
  const EmulatorAccount& account = Servers::Account();
  StorageClient client;
  client.SetHosts(StorageHosts{servers.UploadHost(), servers.ManageHost(), servers.ListHost()});
  client.SetAccount(account.accessKey, account.secretKey, account.bucket);
  return client;
}

// Bytes that differ from block to block, so a block sent twice or out of
// order changes the content hash.
inline std::string Content(std::size_t size, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 4) {
    const auto word = static_cast<std::uint32_t>(rng());
    for (std::size_t j = 0; j < 4 && i + j < size; ++j) out[i + j] = static_cast<char>(word >> (8 * j));
  }
  return out;
}

// A file in a scratch folder of its own, removed with the object.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& bytes, const std::string& name = "file.bin") {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelorin-storage-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data()) ? pattern : "";
    path_ = dir_ + "/" + name;
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string path_;
};

// How many descriptors of this process have `path` open.
inline int OpenDescriptorsOf(const std::string& path) {
  int count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return -1;
  while (dirent* entry = ::readdir(fds)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) ++count;
  }
  ::closedir(fds);
  return count;
}

// The URL path of a key (UTF-8): bytes outside A-Z a-z 0-9 - _ . ~ / escaped.
inline std::string KeyPath(const std::string& keyUtf8) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (unsigned char c : keyUtf8) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct Download {
  int status = 0;
  std::string body;
};

// GET of a key (UTF-8) from the public download domain.
inline Download DownloadKey(const std::string& keyUtf8) {
  httplib::Client client("http://" + Servers::Get().DownloadDomain());
  Download download;
  if (auto result = client.Get(KeyPath(keyUtf8))) {
    download.status = result->status;
    download.body = result->body;
  }
  return download;
}

// The logged requests of one server ("upload", "manage", "list", ...).
inline std::vector<LoggedRequest> RequestsTo(const std::string& server) {
  std::vector<LoggedRequest> out;
  for (LoggedRequest& request : Servers::Get().Requests()) {
    if (request.server == server) out.push_back(std::move(request));
  }
  return out;
}

// Starts every test on an empty emulator: no objects, no faults, empty log.
class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { Servers::Get().Reset(); }
};

}  // namespace pelorin::test
