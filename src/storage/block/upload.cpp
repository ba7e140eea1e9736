// Block upload: make-block, put-chunk, make-file and the whole-file driver.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/http_transport.h"
#include "storage/block/block_upload.h"
#include "storage/block/signing.h"
#include "storage/block/storage_client.h"
#include "storage/block/storage_request.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

using storage_detail::Post;
using storage_detail::Reply;

// Builds the header block Post expects: "Name:value" lines joined by "\r\n" with no trailing
// separator. The token follows "UpToken " unchanged, and length must be the byte count of the body
// actually sent.
std::string UploadHeaders(const std::string& host, const char* contentType, std::int64_t length,
                          const std::string& token) {
  return "Host:" + host + "\r\nContent-Type:" + contentType +
         "\r\nContent-Length:" + std::to_string(length) + "\r\nAuthorization:UpToken " + token;
}

// The open file of one upload; closed on every path.
class FileReader {
 public:
  // Opening can fail without raising anything; fd_ is then negative, so Size reports -1 and the
  // destructor skips the close. O_CLOEXEC keeps the descriptor out of any child process.
  explicit FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The size of a regular file; -1 when it is not open or not a regular file.
  std::int64_t Size() const {
    struct stat info {};
    // Only a regular file yields an upload length; a directory or device, or a file that failed to
    // open, gives -1, which Upload turns into a local-file failure.
    if (fd_ < 0 || ::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<std::int64_t>(info.st_size);
  }

  // Reads exactly `count` bytes at `offset` into buffer (resized to the bytes
  // read). False on a read error or when the file ends first.
  bool ReadAt(std::int64_t offset, std::size_t count, std::string& buffer) {
    // The string is sized up front so pread writes straight into it; on failure it is cut back to
    // the bytes actually read.
    buffer.resize(count);
    std::size_t done = 0;
    while (done < count) {
      // pread takes the position on each call, so no shared file offset moves and a partial read
      // resumes at offset + done: asking for 4 MiB and getting 1 MiB then 3 MiB ends with done ==
      // count.
      const ssize_t n = ::pread(fd_, buffer.data() + done, count - done,
                                static_cast<off_t>(offset) + static_cast<off_t>(done));
      // An interrupted read is retried, not treated as a failure.
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 means the file ended before count bytes arrived, so this counts as a failure
      // just like a negative return.
      if (n <= 0) {
        buffer.resize(done);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

// The percentage of `done` in `total`, rounded with halves up.
int Percent(std::int64_t done, std::int64_t total) {
  // An empty total counts as finished, which also keeps the division below from dividing by zero.
  if (total <= 0) return 100;
  // Doubling both sides rounds halves up in integer arithmetic: 1 of 8 gives (200 + 8) / 16 = 13
  // (12.5 rounded up), and 1 of 3 gives (200 + 3) / 6 = 33.
  return static_cast<int>((200 * done + total) / (2 * total));
}

}  // namespace

std::string StorageClient::MakeBlock(std::int64_t blockSize, const std::string& token,
                                     const std::string& bytes, int* status) {
  // The bytes are copied because Post takes the body by non-const reference and moves it into the
  // request.
  std::string body = bytes;
  const auto length = static_cast<std::int64_t>(body.size());
  // The path carries blockSize as the caller gives it, while Content-Length is the size of bytes;
  // nothing here checks that the two agree.
  Reply reply = Post(transport_, limits_, storage_detail::HostKind::kUpload,
                     "http://" + uploadHost_ + "/mkblk/" + std::to_string(blockSize),
                     UploadHeaders(uploadHost_, "application/octet-stream", length, token), body);
  // status is optional and is 0 when no reply came. The body comes back raw, unlike MakeFile,
  // which converts it with Utf8ToText.
  if (status) *status = reply.status;
  return std::move(reply.body);
}

std::string StorageClient::PutChunk(const std::string& context, std::int64_t offset,
                                    const std::string& token, const std::string& bytes,
                                    int* status) {
  std::string body = bytes;
  const auto length = static_cast<std::int64_t>(body.size());
  // context and offset go into the path as given, without any encoding.
  Reply reply = Post(transport_, limits_, storage_detail::HostKind::kUpload,
                     "http://" + uploadHost_ + "/bput/" + context + "/" + std::to_string(offset),
                     UploadHeaders(uploadHost_, "application/octet-stream", length, token), body);
  if (status) *status = reply.status;
  return std::move(reply.body);
}

std::string StorageClient::MakeFile(const std::string& token, std::int64_t fileSize,
                                    const std::string& key,
                                    const std::vector<std::string>& contexts, int* status) {
  Reply reply = MakeFilePost(token, fileSize, key, contexts);
  if (status) *status = reply.status;
  // Unlike MakeBlock and PutChunk, the reply body is converted from UTF-8 before it is returned.
  return Utf8ToText(reply.body);
}

Reply StorageClient::MakeFilePost(const std::string& token, std::int64_t fileSize,
                                  const std::string& key,
                                  const std::vector<std::string>& contexts) {
  storage_detail::PostParts parts =
      storage_detail::MakeFileParts(uploadHost_, token, fileSize, key, contexts);
  // Post hands parts.body back unchanged, but parts is local, so the buffer is simply dropped
  // here.
  return Post(transport_, limits_, storage_detail::HostKind::kUpload, parts.url, parts.headerBlock,
              parts.body);
}

storage_detail::PostParts storage_detail::MakeBlockParts(const std::string& uploadHost,
                                                         const std::string& token,
                                                         std::string block) {
  // Here the size in the path is the block's own length, so path and Content-Length always agree.
  const auto size = static_cast<std::int64_t>(block.size());
  return {"http://" + uploadHost + "/mkblk/" + std::to_string(size),
          UploadHeaders(uploadHost, "application/octet-stream", size, token), std::move(block)};
}

storage_detail::PostParts storage_detail::MakeFileParts(const std::string& uploadHost,
                                                        const std::string& token,
                                                        std::int64_t fileSize,
                                                        const std::string& key,
                                                        const std::vector<std::string>& contexts) {
  std::string body;
  // Contexts are joined with commas in the order given. An empty list gives an empty body and
  // Content-Length 0.
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) body += ',';
    body += contexts[i];
  }
  // One encoded key serves as both the fname and the key segment of the path.
  const std::string encodedKey = EncodeKey(key);
  const auto length = static_cast<std::int64_t>(body.size());
  return {"http://" + uploadHost + "/mkfile/" + std::to_string(fileSize) + "/fname/" + encodedKey +
              "/key/" + encodedKey,
          UploadHeaders(uploadHost, "text/plain", length, token), std::move(body)};
}

bool StorageClient::UploadFile(const std::string& path, const std::string& key, std::string* reply,
                               const std::function<void(int)>& progress) {
  // Only success or failure is kept; the Result's code and message are dropped.
  return Upload(path, key, reply, progress).ok();
}

Result StorageClient::Upload(const std::string& path, const std::string& key, std::string* reply,
                             const std::function<void(int)>& progress) {
  FileReader file(path);
  // The size is taken from the open descriptor, so the length and the bytes read later both come
  // from the same open file.
  const std::int64_t length = file.Size();
  if (length < 0) {
    // The reply is cleared so a caller never sees text left over from an earlier call.
    if (reply) reply->clear();
    return Result::Fail(ResultCode::kLocalFile, "cannot read " + path);
  }
  return SendBlocks(
      length,
      [&](std::int64_t offset, std::size_t count, std::string& buffer) {
        // The lambda holds file by reference; SendBlocks returns before Upload does, so the file
        // stays open for every read.
        return file.ReadAt(offset, count, buffer);
      },
      key, reply, progress);
}

Result StorageClient::UploadBytes(std::string_view bytes, const std::string& key,
                                  std::string* reply, const std::function<void(int)>& progress) {
  return SendBlocks(
      static_cast<std::int64_t>(bytes.size()),
      [&](std::int64_t offset, std::size_t count, std::string& buffer) {
        // substr stops at the end of the view, so a count running past the end yields fewer bytes,
        // and the size check below reports that as a failed read.
        buffer.assign(bytes.substr(static_cast<std::size_t>(offset), count));
        return buffer.size() == count;
      },
      key, reply, progress);
}

Result StorageClient::SendBlocks(std::int64_t length, const BlockReader& read,
                                 const std::string& key, std::string* reply,
                                 const std::function<void(int)>& progress) {
  // Each step goes out once: the first failure ends the upload, with the
  // reply of the request that failed (empty when none came or nothing was
  // sent).
  BlockUpload upload(*this, key, length, read);
  while (const platform::HttpRequest* request = upload.Next()) {
    // sent is compared before and after each step, so progress is reported only when bytes
    // actually advanced.
    const std::int64_t before = upload.sent();
    Result step = upload.Take(transport_->Perform(*request)).result;
    if (!step.ok()) {
      if (reply) *reply = step.reply;
      return step;
    }
    if (progress && upload.sent() != before) progress(Percent(upload.sent(), length));
  }
  // The loop ended without a completed upload and without any failed step, so no request produced
  // a reply to hand back.
  if (!upload.done()) {
    if (reply) reply->clear();
    return upload.result();
  }
  // An empty upload never advances sent, so 100 is reported here once.
  if (length == 0 && progress) progress(100);
  if (reply) *reply = upload.reply();
  return upload.result();
}

}  // namespace pelorin
