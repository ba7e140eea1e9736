// Paths between the program's UTF-8 path texts and std::filesystem.
//
// A filesystem path made from a plain std::string is read in the system's
// narrow encoding, which on Windows is the ANSI code page rather than UTF-8:
// a name outside ASCII would then name another file, or none. These go
// through char8_t, so the bytes are taken as UTF-8 on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelorin {

// The path that the UTF-8 text `utf8` names.
std::filesystem::path PathFromUtf8(std::string_view utf8);

// The UTF-8 text of `path` (generic or native separators as the path holds
// them).
std::string Utf8FromPath(const std::filesystem::path& path);

}  // namespace pelorin
