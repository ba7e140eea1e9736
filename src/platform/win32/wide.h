// UTF-8 and the system's UTF-16 strings, for the Windows adapters' calls into
// the wide (…W) functions. Paths given to the adapters are UTF-8 with "/" or
// "\" between components.
#pragma once

#include <string>
#include <string_view>

namespace pelorin::platform::win32 {

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::wstring Widen(std::string_view utf8);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view wide);

// A path in the system's form: UTF-16 with "\" between components.
std::wstring NativePath(std::string_view utf8Path);

// The system's message for an error code (GetLastError), one line in UTF-8,
// or "error N" when the system has none.
std::string ErrorMessage(unsigned long code);

}  // namespace pelorin::platform::win32
