// What kind of picture a body of bytes is, by its first bytes, as the run
// judges downloads and names pictures by content.
#pragma once

#include <string>
#include <string_view>

namespace pelorin {

// True when bytes begin like a picture file: PNG, JPEG, GIF, WebP, BMP, ICO,
// TIFF, AVIF/HEIC (ISO base media "ftyp" brands), or SVG (an XML or <svg
// text whose first element is svg).
bool LooksLikePicture(std::string_view bytes);

// The file extension of the picture kind bytes begin like (".png", ".jpg",
// ".gif", ".webp", ".bmp", ".ico", ".tif", ".avif", ".heic", ".svg"); the
// empty text when they look like no picture.
std::string PictureExtension(std::string_view bytes);

// The key of bytes under content keys (run/key_pattern.h): ContentHash and the
// extension of its kind.
std::string ContentKey(const std::string& bytes);

}  // namespace pelorin
