#include "platform/compression.h"

#include <zlib.h>

#include <cstdint>

namespace pelorin::platform {
namespace {

// The first byte of a packed text.
constexpr char kAsIs = 'r';
constexpr char kDeflated = 'z';

// The length before deflating, as 8 bytes, least significant first.
void PutLength(std::string& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}
std::uint64_t GetLength(std::string_view in) {
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i)
    n = (n << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  return n;
}

}  // namespace

std::string Pack(std::string_view bytes) {
  uLongf room = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(1 + 8 + room, '\0');
  out[0] = kDeflated;
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data() + 9), &room,
                           reinterpret_cast<const Bytef*>(bytes.data()),
                           static_cast<uLong>(bytes.size()), Z_BEST_COMPRESSION);
  if (rc != Z_OK || room + 9 >= bytes.size() + 1) {
    std::string raw(1, kAsIs);
    raw.append(bytes);
    return raw;
  }
  out.resize(9 + room);
  std::string length;
  PutLength(length, bytes.size());
  out.replace(1, 8, length);
  return out;
}

std::optional<std::string> Unpack(std::string_view packed) {
  if (packed.empty()) return std::nullopt;
  if (packed[0] == kAsIs) return std::string(packed.substr(1));
  if (packed[0] != kDeflated || packed.size() < 9) return std::nullopt;
  const std::uint64_t length = GetLength(packed.substr(1, 8));
  // No text kept is larger than an article may be; a damaged length must
  // not ask for all the memory there is.
  if (length > (std::uint64_t{1} << 32)) return std::nullopt;
  std::string out(static_cast<size_t>(length), '\0');
  uLongf size = static_cast<uLongf>(length);
  const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                            reinterpret_cast<const Bytef*>(packed.data() + 9),
                            static_cast<uLong>(packed.size() - 9));
  if (rc != Z_OK || size != length) return std::nullopt;
  return out;
}

}  // namespace pelorin::platform
