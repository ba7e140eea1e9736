// Form upload: one multipart POST of a whole buffer.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "storage/block/storage_client.h"
#include "storage/block/storage_request.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

// The head of the body, byte for byte. Note the seven blanks after the first
// "Content-Disposition:" (the service skips blanks after the colon) and the
// part type "multipart/form-data" of the file part.
constexpr char kHeadTemplate[] =
    "--<boundary>\r\n"
    "Content-Disposition:       form-data; name=\"key\"\r\n\r\n"
    "<key>\r\n"
    "--<boundary>\r\n"
    "Content-Disposition: form-data; name=\"token\"\r\n\r\n"
    "<token>\r\n"
    "--<boundary>\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"<filename>\"\r\n"
    "Content-Type: multipart/form-data\r\n\r\n";
constexpr char kTailTemplate[] = "\r\n--<boundary>--";
constexpr char kHeaderTemplate[] =
    "Host:<host>\r\n"
    "Content-Type:multipart/form-data; boundary=<boundary>\r\n"
    "Content-Length: <multipartContentLength>";

// The template with every blank filled in one pass: text that a value brings
// in is not searched again.
std::string FillBlanksOnce(
    std::string_view text,
    std::initializer_list<std::pair<std::string_view, const std::string*>> blanks) {
  std::string out;
  std::size_t at = 0;
  // Walks the template once. At each position the blanks are tried in list order and the first
  // match is replaced, else one character is copied. For example, "<key>!" with the key "<token>"
  // gives "<token>!", because output is never searched again.
  while (at < text.size()) {
    bool filled = false;
    for (const auto& [blank, value] : blanks) {
      // When fewer characters remain than the blank's length, compare looks at the shorter rest,
      // which cannot equal the blank, so nothing reads past the end.
      if (text.compare(at, blank.size(), blank) == 0) {
        out += *value;
        at += blank.size();
        filled = true;
        break;
      }
    }
    if (!filled) out += text[at++];
  }
  return out;
}

// The multipart POST / to the upload host whose body is `head` + data +
// the closing line.
storage_detail::PostParts FormRequest(const std::string& uploadHost, const std::string& head,
                                      std::string_view data, const std::string& boundary) {
  // The closing line "\r\n--" + boundary + "--" is 16 bytes for a 10-letter boundary.
  const std::string tail = ReplaceAll(kTailTemplate, "<boundary>", boundary);

  storage_detail::PostParts parts;
  std::string& body = parts.body;
  body.reserve(head.size() + data.size() + tail.size());
  body += head;
  body += data;
  body += tail;

  // Content-Length counts head, data and tail bytes. For example, a 200-byte head, 5 bytes of data
  // and a 16-byte tail give 221.
  std::string headers = ReplaceAll(kHeaderTemplate, "<boundary>", boundary);
  headers = ReplaceAll(headers, "<host>", uploadHost);
  parts.headerBlock = ReplaceAll(headers, "<multipartContentLength>", std::to_string(body.size()));
  parts.url = "http://" + uploadHost + "/";
  return parts;
}

storage_detail::Reply SendForm(const std::shared_ptr<platform::HttpTransport>& transport,
                               const StorageLimits& limits, const std::string& uploadHost,
                               const std::string& head, std::string_view data,
                               const std::string& boundary) {
  storage_detail::PostParts parts = FormRequest(uploadHost, head, data, boundary);
  return storage_detail::Post(transport, limits, storage_detail::HostKind::kUpload, parts.url,
                              parts.headerBlock, parts.body);
}

std::string TextOf(const storage_detail::Reply& reply, int* status) {
  // status is optional. It receives 0 when no reply came.
  if (status) *status = reply.status;
  return Utf8ToText(reply.body);
}

}  // namespace

std::string StorageClient::FormUpload(const std::string& token, const std::string& key,
                                      const std::string& data, int* status) {
  // Each call draws a new 10-letter boundary. FormUploadWithBoundary fixes it for a reproducible
  // body.
  return FormUploadWithBoundary(token, key, data, RandomLetters(10), status);
}

std::string StorageClient::FormUploadWithBoundary(const std::string& token, const std::string& key,
                                                  const std::string& data,
                                                  const std::string& boundary, int* status) {
  const std::string encodedKey = TextToUtf8(key);
  // The order matters: a key holding "<token>" or "<boundary>" has that text
  // replaced as well.
  std::string head = ReplaceAll(kHeadTemplate, "<filename>", encodedKey);
  head = ReplaceAll(head, "<key>", encodedKey);
  head = ReplaceAll(head, "<token>", token);
  head = ReplaceAll(head, "<boundary>", boundary);
  return TextOf(SendForm(transport_, limits_, uploadHost_, head, data, boundary), status);
}

std::string StorageClient::FormUploadKeyAsGiven(const std::string& token, const std::string& key,
                                                const std::string& data, int* status) {
  // FormPost goes through FormParts, whose single-pass fill keeps the key exactly as given.
  return TextOf(FormPost(token, key, data), status);
}

storage_detail::Reply StorageClient::FormPost(const std::string& token, const std::string& key,
                                              std::string_view data) {
  storage_detail::PostParts parts = storage_detail::FormParts(uploadHost_, token, key, data);
  return storage_detail::Post(transport_, limits_, storage_detail::HostKind::kUpload, parts.url,
                              parts.headerBlock, parts.body);
}

storage_detail::PostParts storage_detail::FormParts(const std::string& uploadHost,
                                                    const std::string& token,
                                                    const std::string& key, std::string_view data) {
  const std::string encodedKey = TextToUtf8(key);
  // A fresh boundary for every request, drawn from the clock-based generator below.
  const std::string boundary = RandomLetters(10);
  const std::string head = FillBlanksOnce(kHeadTemplate, {{"<filename>", &encodedKey},
                                                          {"<key>", &encodedKey},
                                                          {"<token>", &token},
                                                          {"<boundary>", &boundary}});
  return FormRequest(uploadHost, head, data, boundary);
}

std::string RandomLetters(int count) {
  std::string out;
  // 97 to 122 are the ASCII codes of 'a' to 'z'.
  for (int i = 0; i < count; ++i) out += static_cast<char>(RandomInRange(97, 122));
  return out;
}

int RandomInRange(int low, int high) {
  if (high == 0) high = 2147483647;
  // A fast-moving counter, read afresh for each call, through one step of a
  // linear congruential generator.
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto t = static_cast<std::uint32_t>(ticks);
  // r keeps 15 bits of the stepped counter, so it ranges from 0 to 32767.
  const std::uint32_t r = ((t * 214013u + 2531011u) >> 16) & 0x7FFFu;
  const std::uint32_t span =
      static_cast<std::uint32_t>(high) - static_cast<std::uint32_t>(low) + 1u;
  // span is computed in unsigned 32-bit arithmetic. For low 97 and high 122 it is 26, so offset is
  // r % 26 and the result runs from 97 to 122. A span that wraps to 0 takes r unchanged.
  const std::uint32_t offset = span == 0 ? r : r % span;
  return static_cast<int>(static_cast<std::uint32_t>(low) + offset);
}

}  // namespace pelorin
