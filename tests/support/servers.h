// Local servers for tests: the storage emulator (upload, management, listing
// and public download hosts) and the picture site, run as a child process on
// 127.0.0.1 with ephemeral ports.
//
// Servers::Get() starts one shared instance the first time a test of this
// process asks for it (tests run one per process, so a test that never asks
// pays nothing) and stops it when the process ends, also after failed tests.
// The child is told to die with its parent, so a crashed test leaves nothing
// behind.
//
// The reference helpers at the bottom (Base64, HMAC, content hash, tokens)
// are built on OpenSSL, independently of the product's own code, so tests can
// cross-check the product against them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::test {

// One account of the emulator and the bucket it owns.
struct EmulatorAccount {
  std::string accessKey;  // 40 characters of the URL-safe Base64 alphabet
  std::string secretKey;  // same; never printed by the emulator
  std::string bucket;
};

// One request as the emulator (or the picture site) received it.
struct LoggedRequest {
  std::string server;  // "upload", "manage", "list", "download" or "pictures"
  std::string method;
  std::string target;                    // path with query, exactly as sent
  std::vector<std::string> headerLines;  // "Name: value", in the order sent
  std::uint64_t bodyLength = 0;          // body bytes read
  int status = 0;                        // status answered; 0 when closed without a reply

  // Value of the first header line with that name (any letter case), blanks
  // after the colon skipped; empty when there is none.
  std::string Header(std::string_view name) const;
};

// A fault injected into the running emulator. `kind` picks the requests it
// counts: "mkblk", "bput", "mkfile", "form", "delete", "list", "download",
// "pictures", "upload" (any request to the upload host) or "any". Counting
// starts when the fault is set; the nth matching request (1 = the next one)
// and the `times - 1` after it (times 0: all the rest) are affected.
struct Fault {
  enum class Action {
    Status,   // answered with `status` and `body`; the request has no effect
    Close,    // connection closed without a reply; the request has no effect
    Delay,    // handled normally, reply sent after `delayMs`
    NotJson,  // answered 200 with a body that is not JSON; no effect
  };
  std::string kind = "any";
  int nth = 1;
  int times = 1;
  Action action = Action::Status;
  int status = 599;
  std::string body = "{\"error\":\"injected fault\"}";
  int delayMs = 0;
};

// Options for starting an emulator process of one's own (restart tests, the
// benchmarks). Empty dataDir: a fresh temporary folder, removed by Stop().
struct EmulatorOptions {
  std::string dataDir;
  std::vector<EmulatorAccount> accounts;  // at least one
  std::string pictureDir;                 // empty: a fresh temporary folder
  std::uint64_t bigSize = 0;              // default size of the picture site's large body
  std::vector<std::string> extraArgs;     // further command-line options, as given
};

// One emulator child process. Start() returns false (with a message in
// Error()) when the program cannot be started or prints no address line in
// time. The destructor stops it.
class EmulatorProcess {
 public:
  EmulatorProcess();
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  bool Start(const EmulatorOptions& options);
  // Ends the child (SIGTERM, then waits). Keeps a given dataDir.
  void Stop();
  bool Running() const;
  const std::string& Error() const;

  // "127.0.0.1:<port>" of each host; empty before Start().
  const std::string& UploadHost() const;
  const std::string& ManageHost() const;
  const std::string& ListHost() const;
  const std::string& DownloadDomain() const;
  const std::string& ControlHost() const;
  // "http://127.0.0.1:<port>" of the picture site (no trailing slash).
  const std::string& PictureBase() const;
  const std::string& DataDir() const;
  const std::string& PictureDir() const;
  const EmulatorOptions& Options() const;

  // The request log since start or the last ClearRequests(), oldest first.
  // Requests to the control port are not logged.
  std::vector<LoggedRequest> Requests() const;
  void ClearRequests();
  // Returns false when the emulator refused the fault (bad kind or action).
  bool InjectFault(const Fault& fault);
  void ClearFaults();
  // Faults off, log emptied, every object and block context removed.
  void Reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The shared instance of this test process, with two generated accounts,
// each owning one bucket ("test-bucket" and "other-bucket"). Prints why and
// aborts the process if it cannot start.
class Servers {
 public:
  static EmulatorProcess& Get();
  static const EmulatorAccount& Account() { return Get().Options().accounts.front(); }
  static const EmulatorAccount& SecondAccount() { return Get().Options().accounts.back(); }
};

// The environment that points a pelorin process at `servers` with the first
// account: keys, bucket, domain, the three hosts and the pause between
// downloads. Callers add the picture folder and the XDG folders of their own.
std::map<std::string, std::string> ProgramAccountEnvironment(const EmulatorProcess& servers,
                                                             const std::string& paceMs = "0");

// ProgramAccountEnvironment with every folder the program writes under
// `home`: the picture folder home/png and the XDG data, configuration and
// cache folders home/data, home/config and home/cache.
std::map<std::string, std::string> ProgramHomeEnvironment(const EmulatorProcess& servers,
                                                          const std::string& home);

// The bytes behind `address`, a public address of `servers`' download
// domain; "(status N)" when not 200, "(no response)" when none came, and
// "(not public: ADDRESS)" for an address elsewhere.
std::string FetchPublic(const EmulatorProcess& servers, const std::string& address);

// Writes `bytes` to `name` in the picture site's folder (served at once).
bool AddPicture(const EmulatorProcess& servers, const std::string& name, std::string_view bytes);

// --- Reference helpers (OpenSSL) -------------------------------------------
// A random access key or secret key: 40 characters of the URL-safe alphabet.
std::string RandomKey();
// Standard Base64 with '+' -> '-' and '/' -> '_', padding kept.
std::string UrlSafeBase64(std::string_view bytes);
// Decodes it back; false on malformed input.
bool UrlSafeBase64Decode(std::string_view text, std::string* bytes);
// 20 raw bytes.
std::string HmacSha1(std::string_view key, std::string_view data);
// The 28-character content hash (etag) of `content`.
std::string ContentHash(std::string_view content);
// The key `keys = content` gives a PNG: the SHA-1 of its bytes in hex, then
// ".png" (computed here, apart from the program's own code).
std::string PngContentKey(std::string_view bytes);
// How many requests servers logged to server whose target begins with prefix.
int CountRequests(const EmulatorProcess& servers, const std::string& server,
                  const std::string& prefix);
// "AK:SIGN:POLICY" for a put policy given as JSON text.
std::string UploadToken(const EmulatorAccount& account, std::string_view policyJson);
// A put policy {"scope":..,"deadline":now+3600} for `scope`.
std::string PolicyJson(std::string_view scope, std::int64_t deadlineFromNow = 3600);
// The Authorization value "QBox AK:SIGN" for a management or listing request.
std::string QBoxAuthorization(const EmulatorAccount& account, std::string_view pathAndQuery,
                              std::string_view formBody = {});

}  // namespace pelorin::test
