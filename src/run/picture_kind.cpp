#include "run/picture_kind.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "run/picture_journal.h"

namespace pelorin {
namespace {

// Little-endian unsigned integers in bytes at offset.
std::uint32_t Le32(std::string_view bytes, size_t at) {
  std::uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
  }
  return v;
}
std::uint16_t Le16(std::string_view bytes, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// A Windows bitmap: "BM", a file size that the body holds and that leaves
// room for the headers, a pixel offset inside the file, a known DIB header
// size, one plane and a known bit depth.
bool LooksLikeBitmap(std::string_view bytes) {
  constexpr size_t kFileHeader = 14;
  if (bytes.size() < kFileHeader + 12 || bytes.substr(0, 2) != "BM") return false;
  const std::uint32_t fileSize = Le32(bytes, 2);
  const std::uint32_t pixelOffset = Le32(bytes, 10);
  const std::uint32_t dibSize = Le32(bytes, 14);
  static constexpr std::uint32_t kDibSizes[] = {12, 16, 40, 52, 56, 64, 108, 124};
  if (std::find(std::begin(kDibSizes), std::end(kDibSizes), dibSize) == std::end(kDibSizes)) {
    return false;
  }
  if (bytes.size() < kFileHeader + dibSize) return false;
  if (fileSize < kFileHeader + dibSize || fileSize > bytes.size()) return false;
  if (pixelOffset < kFileHeader + dibSize || pixelOffset >= fileSize) return false;
  // The core header (12 bytes) has 16-bit sizes; the others 32-bit ones.
  const size_t planesAt = kFileHeader + (dibSize == 12 ? 8 : 12);
  const std::uint16_t planes = Le16(bytes, planesAt);
  const std::uint16_t bits = Le16(bytes, planesAt + 2);
  static constexpr std::uint16_t kBitDepths[] = {1, 2, 4, 8, 16, 24, 32, 64};
  return planes == 1 &&
         std::find(std::begin(kBitDepths), std::end(kBitDepths), bits) != std::end(kBitDepths);
}

}  // namespace

std::string PictureExtension(std::string_view bytes) {
  auto starts = [&](std::string_view magic, size_t at = 0) {
    return bytes.size() >= at + magic.size() &&
           std::string_view(bytes).substr(at, magic.size()) == magic;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return ".png";
  if (starts("\xFF\xD8\xFF")) return ".jpg";
  if (starts("GIF87a") || starts("GIF89a")) return ".gif";
  if (starts("RIFF") && starts("WEBP", 8)) return ".webp";
  if (starts("BM")) return LooksLikeBitmap(bytes) ? ".bmp" : "";
  if (starts(std::string_view("\0\0\1\0", 4)) || starts(std::string_view("\0\0\2\0", 4))) {
    // icon or cursor directory with one entry
    return bytes.size() >= 22 ? ".ico" : "";
  }
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return ".tif";
  if (starts("ftyp", 4)) {
    static constexpr std::string_view kAvif[] = {"avif", "avis"};
    static constexpr std::string_view kHeif[] = {"heic", "heix", "hevc", "hevx",
                                                 "heim", "heis", "mif1", "msf1"};
    for (std::string_view brand : kAvif) {
      if (starts(brand, 8)) return ".avif";
    }
    for (std::string_view brand : kHeif) {
      if (starts(brand, 8)) return ".heic";
    }
    return "";
  }
  // SVG: an XML text whose first element is <svg, possibly after a byte
  // order mark, an XML declaration, comments and a doctype.
  std::string_view head(bytes);
  head = head.substr(0, std::min<size_t>(head.size(), 4096));
  if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
  while (true) {
    size_t first = head.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return "";
    head.remove_prefix(first);
    if (head.substr(0, 2) == "<?" || head.substr(0, 2) == "<!") {
      const std::string_view close = head.substr(0, 4) == "<!--" ? "-->" : ">";
      size_t end = head.find(close);
      if (end == std::string_view::npos) return "";
      head.remove_prefix(end + close.size());
      continue;
    }
    const bool svg = head.size() > 4 && head.substr(0, 4) == "<svg" &&
                     std::string_view(" \t\r\n>/").find(head[4]) != std::string_view::npos;
    return svg ? ".svg" : "";
  }
}

bool LooksLikePicture(std::string_view bytes) {
  return !PictureExtension(bytes).empty();
}

std::string ContentKey(const std::string& bytes) {
  return ContentHash(bytes) + PictureExtension(bytes);
}

}  // namespace pelorin
