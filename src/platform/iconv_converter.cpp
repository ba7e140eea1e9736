/*
 * Owns one iconv descriptor. The constructor opens it, and the destructor and move assignment
 * close it. A move hands the handle over and leaves the source holding the closed value. Convert
 * resets the descriptor's state, converts into 8 KiB stack chunks that are appended to the result,
 * writes the replacement for bad or truncated input, and finally flushes any closing shift
 * sequence.
 */
#include "platform/iconv_converter.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace pelorin::platform {

namespace {

// Marks a closed converter with (iconv_t)-1, the value iconv_open returns when it fails, so a
// failed open and a moved-from object look the same.
iconv_t Closed() {
  return reinterpret_cast<iconv_t>(-1);
}

}  // namespace

IconvConverter::IconvConverter(const char* toEncoding, const char* fromEncoding)
    : handle_(iconv_open(toEncoding, fromEncoding)) {}

IconvConverter::~IconvConverter() {
  if (IsOpen()) iconv_close(static_cast<iconv_t>(handle_));
}

IconvConverter::IconvConverter(IconvConverter&& other) noexcept
    : handle_(std::exchange(other.handle_, Closed())) {}

IconvConverter& IconvConverter::operator=(IconvConverter&& other) noexcept {
  if (this != &other) {
    if (IsOpen()) iconv_close(static_cast<iconv_t>(handle_));
    handle_ = std::exchange(other.handle_, Closed());
  }
  return *this;
}

bool IconvConverter::IsOpen() const {
  return handle_ != Closed();
}

std::string IconvConverter::Convert(std::string_view input, std::string_view replacement,
                                    std::size_t inputUnit) {
  std::string out;
  if (!IsOpen()) return out;
  auto cd = static_cast<iconv_t>(handle_);
  // Without this reset, shift state left over from an earlier call would affect how this input is
  // read.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  out.reserve(input.size() + input.size() / 2 + 16);

  char chunk[8192];
  // iconv's interface takes a non-const input pointer but never writes to it.
  char* in = const_cast<char*>(input.data());
  std::size_t inLeft = input.size();
  const std::size_t skipUnit = std::max<std::size_t>(inputUnit, 1);
  while (inLeft > 0) {
    char* o = chunk;
    std::size_t oLeft = sizeof chunk;
    const std::size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(chunk, static_cast<std::size_t>(o - chunk));
    if (r != static_cast<std::size_t>(-1)) continue;
    // E2BIG only means the chunk filled up; its bytes were already appended, so the loop retries
    // with an empty chunk.
    if (errno == E2BIG) continue;
    out.append(replacement);
    if (errno != EILSEQ) break;  // EINVAL: incomplete sequence at the end
    // Clamped to what is left: with inputUnit 2 (UTF-16LE) and 1 byte remaining, 1 byte is skipped
    // and the loop ends.
    const std::size_t skip = std::min(skipUnit, inLeft);
    in += skip;
    inLeft -= skip;
  }
  char* o = chunk;
  std::size_t oLeft = sizeof chunk;
  // With null input, iconv writes the sequence that returns a stateful target encoding to its
  // initial state.
  iconv(cd, nullptr, nullptr, &o, &oLeft);
  out.append(chunk, static_cast<std::size_t>(o - chunk));
  return out;
}

}  // namespace pelorin::platform
