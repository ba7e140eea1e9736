// A small HTTP/1.1 server on 127.0.0.1 for the emulator and the picture
// site. It is our own rather than a library's because the emulator must see
// the request as sent (target bytes, header lines in their order), stream
// bodies straight to disk, and misbehave on purpose (close without a reply,
// stall after the headers, bodies without a length).
//
// One thread waits on every connection that has no request in progress and
// reads request heads as they trickle in; once a head is complete the
// connection goes to a bounded pool of workers, which run the handler and
// send the reply, then hand the connection back (keep-alive). An idle
// connection therefore costs a descriptor and a buffer, not a thread.
// Request bodies come with Content-Length or chunked; "Expect:
// 100-continue" is answered when the handler starts reading.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pelorin::emulator {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Whether a and b are equal with ASCII letters compared regardless of case
// (header names and tokens).
bool EqualsNoCase(std::string_view a, std::string_view b);

struct Request {
  std::string method;
  std::string target;  // exactly as sent
  std::string version;
  HeaderList headers;  // in the order sent; values with leading blanks skipped
  std::string server;  // the name of the server that received it

  // First header with that name (any case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string_view Path() const;   // target up to '?'
  std::string_view Query() const;  // after '?', empty when none
};

class Connection;

// The body of one request, read on demand.
class Body {
 public:
  // Up to `size` bytes into `buffer`: the count read, 0 at the end of the
  // body, -1 when the peer failed or the framing is broken.
  long Read(char* buffer, std::size_t size);
  // The whole body into *out; false when it is longer than `limit` or broken.
  bool ReadAll(std::string* out, std::size_t limit);
  // Declared Content-Length; nullopt for chunked bodies.
  std::optional<std::uint64_t> Length() const { return length_; }
  std::uint64_t Consumed() const { return consumed_; }
  bool Finished() const { return finished_; }
  bool Broken() const { return broken_; }

 private:
  friend class Connection;
  bool ReadChunkHeader();

  Connection* conn_ = nullptr;
  std::optional<std::uint64_t> length_;
  bool chunked_ = false;
  std::uint64_t chunkLeft_ = 0;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  std::uint64_t consumed_ = 0;
  bool finished_ = false;
  bool broken_ = false;
};

// An open file descriptor, closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Body taken from a region of an open file instead of `body` when set.
  UniqueFd file;
  std::uint64_t fileOffset = 0;
  std::uint64_t fileLength = 0;
  bool headOnly = false;           // Content-Length as for the body, no body
  bool closeWithoutReply = false;  // drop the connection, send nothing
  int delayMs = 0;                 // wait before sending anything (or closing without a reply)
  int stallAfterHeadersMs = -1;    // send headers, wait, then close
  bool noContentLength = false;    // body ends with the connection
  // Body produced piecewise: called until it returns false; each call
  // appends to *chunk. Content-Length is `generatedLength` unless
  // noContentLength; the connection closes afterwards.
  std::function<bool(std::string* chunk)> generator;
  std::uint64_t generatedLength = 0;

  void SetHeader(std::string name, std::string value);
};

using Handler = std::function<void(const Request&, Body&, Response&)>;
// Called once per request after the reply went out (status 0: none sent).
using LogHook = std::function<void(const Request&, std::uint64_t bodyBytes, int status)>;

// What one server lets its clients take.
struct ServerLimits {
  int workers = 64;                // requests served at the same time
  std::size_t connections = 1024;  // open connections; beyond, the longest idle one is closed
  std::chrono::milliseconds headTimeout{
      5000};  // from a head's first byte (or the connect) to its end
  std::chrono::milliseconds idleTimeout{30000};  // between requests
  std::chrono::milliseconds ioTimeout{30000};    // a body read or reply write without progress
  // A body or a reply may take the io timeout plus a second for every
  // `minRate` bytes; beyond that the connection is closed.
  std::uint64_t minRate = 1024;
};

class HttpServer {
 public:
  HttpServer(std::string name, Handler handler, LogHook log, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port (0: ephemeral). False when it cannot.
  bool Listen(std::uint16_t port);
  std::uint16_t Port() const { return port_; }
  void Start();
  // Stops accepting, drops open connections, waits for the threads.
  void Stop();

  // Serves the requests that arrive on `fd` on the calling thread until the
  // peer ends its side or the connection closes; takes `fd` over. Without
  // Listen/Start; for driving the request handling in process.
  void ServeConnection(int fd);

 private:
  friend class Connection;
  void PollLoop();
  void WorkerLoop();
  // Hands a connection with a complete head to the workers.
  void Dispatch(std::unique_ptr<Connection> conn);

  std::string name_;
  Handler handler_;
  LogHook log_;
  ServerLimits limits_;
  int listenFd_ = -1;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread pollThread_;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Connection>> ready_;      // heads complete, waiting for a worker
  std::vector<std::unique_ptr<Connection>> returned_;  // back from a worker, for the poll thread
  std::set<int> busy_;                                 // descriptors a worker serves
  std::vector<std::thread> workers_;
  int idleWorkers_ = 0;
  std::size_t open_ = 0;  // every open connection
};

// Sleeps up to `ms`; returns early (false) once ShutdownAll() was called.
bool InterruptibleSleep(int ms);
// Wakes every InterruptibleSleep for good (process shutdown).
void ShutdownAll();

const char* ReasonPhrase(int status);

}  // namespace pelorin::emulator
