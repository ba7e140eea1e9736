// The storage service as the emulator plays it: the upload host, the
// resource-management host, the listing host and the public download domain,
// plus the control routes (request log, faults, reset) and the picture site.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "http_server.h"
#include "store.h"

namespace pelorin::emulator {

// Behaviour that holds for every request to the service's hosts and the
// picture site (not the control port): set from the command line, read and
// changed on the control port (/settings).
struct Settings {
  int latencyMs = 0;     // every reply held back this long
  double faultRate = 0;  // share of requests that fail at random, 0..1
  std::vector<std::string> faultKinds = {"status", "close", "stall"};
  std::uint32_t faultSeed = 1;  // seed of the random draws
  int stallMs = 60000;          // how long a "stall" holds the connection before closing it
};

// Checks a list of random fault kinds ("status", "close", "stall"); false
// when it is empty or names another kind.
bool ValidFaultKinds(const std::vector<std::string>& kinds);

struct Config {
  std::string dataDir;
  std::vector<std::pair<std::string, std::string>> accounts;  // access key, secret key
  std::vector<std::pair<std::string, std::string>> buckets;   // bucket, owner's access key
  std::string downloadBucket;                                 // served by the download domain
  std::uint64_t maxFormSize = 100ull << 20;
  std::string pictureDir;
  std::uint64_t bigSize = 8ull << 20;
  std::string requestLogFile;  // also append log lines here when set
  std::size_t logCapacity = 20000;
  Settings settings;
};

class Service {
 public:
  bool Init(const Config& config, std::string* error);
  // Set once the servers are bound: "127.0.0.1:<port>" of the upload host.
  void SetUploadHost(std::string host) { uploadHost_ = std::move(host); }

  // The handler of the server called `name` ("upload", "manage", "list",
  // "download", "pictures", "control").
  Handler HandlerFor(const std::string& name);
  LogHook Logger();

 private:
  struct Policy {
    std::string accessKey;
    std::string bucket;
    bool keyScoped = false;
    std::string key;
    bool hasReturnBody = false;
    std::string returnBody;
  };
  struct FaultRule {
    std::string kind;
    int nth = 1;
    int times = 1;
    std::string action;
    int status = 599;
    std::string body;
    int delayMs = 0;
    int seen = 0;
  };

  void Upload(const Request& req, Body& body, Response& res);
  void Manage(const Request& req, Body& body, Response& res);
  void List(const Request& req, Body& body, Response& res);
  void Download(const Request& req, Response& res);
  void Control(const Request& req, Body& body, Response& res);
  void Pictures(const Request& req, Response& res);

  void MakeBlock(const Request& req, Body& body, Response& res);
  void PutChunk(const Request& req, Body& body, Response& res);
  void MakeFile(const Request& req, Body& body, Response& res);
  void FormUpload(const Request& req, Body& body, Response& res);

  // Checks an upload token; on failure fills `res` and returns false.
  bool CheckUploadToken(const std::string& authorization, Policy* policy, Response& res);
  // Checks "QBox AK:SIGN" over the path+query and body; returns the access
  // key, or empty after filling `res`.
  std::string CheckManageToken(const Request& req, const std::string& body, Response& res);
  bool OwnsBucket(const std::string& accessKey, const std::string& bucket) const;
  // Stores a finished upload under the policy's scope rules and answers.
  void Finish(const Policy& policy, const std::string& key, bool keyGiven, PendingObject* pending,
              ObjectMeta meta, const std::string& fname,
              const std::vector<std::pair<std::string, std::string>>& vars, Response& res);
  void ChunkReply(const std::string& ctx, const CtxInfo& info, std::uint32_t crc, Response& res);

  // Returns the fault that applies to this request, if any.
  bool TakeFault(const Request& req, FaultRule* fault);
  std::string KindOf(const Request& req) const;
  // Draws whether this request fails at random; the kind, or "" when not.
  // Also returns the latency to add to every reply.
  std::string DrawRandomFault(int* latencyMs, int* stallMs);
  void Serve(const std::string& name, const Request& req, Body& body, Response& res);
  void ControlSettings(const std::string& method, const std::string& data, Response& res);

  Config config_;
  Store store_;
  std::string uploadHost_;
  std::mutex mu_;
  std::deque<std::string> log_;
  std::vector<FaultRule> faults_;
  Settings settings_;
  std::mt19937 random_;
  std::uint64_t reqCounter_ = 0;
  std::string reqPrefix_;
};

}  // namespace pelorin::emulator
