// Compression of kept texts: the bytes of articles a run rewrote, kept so
// that the run can be undone. Over zlib on Linux (compression.cpp); the
// Windows build keeps them as they are (win32/compression.cpp). Either reads
// what the other wrote when it can: a packed text says how it was packed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorin::platform {

// bytes packed for keeping: one byte telling how, then the packed bytes.
// Never fails (bytes that do not shrink are kept as they are).
std::string Pack(std::string_view bytes);

// The bytes that Pack gave packed; nullopt when packed is damaged, cut
// short, or packed in a way this build cannot read.
std::optional<std::string> Unpack(std::string_view packed);

}  // namespace pelorin::platform
