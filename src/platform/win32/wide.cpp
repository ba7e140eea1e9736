/*
 * Converts text between UTF-8 and the system's UTF-16 with the system's code-page routines, and
 * builds native paths and one-line error messages on those conversions. Each conversion makes two
 * calls: one to learn the length, then one to fill a string of exactly that size.
 */
#include "platform/win32/wide.h"

#include <windows.h>

namespace pelorin::platform::win32 {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // With a null buffer the call only reports how many wide characters the result needs; because
  // the length is passed explicitly, no terminator is counted, so the string holds none.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  // A failed length query gives the empty string, just as empty input does.
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

std::wstring NativePath(std::string_view utf8Path) {
  std::wstring path = Widen(utf8Path);
  for (wchar_t& c : path) {
    // Only forward slashes are rewritten; "a/b\c" becomes "a\b\c" and nothing else in the path
    // changes.
    if (c == L'/') c = L'\\';
  }
  return path;
}

std::string ErrorMessage(unsigned long code) {
  wchar_t* buffer = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
  // buffer, so the pointer's own address is passed, cast, and LocalFree releases it once it has
  // been copied.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  // Only trailing CR, LF and spaces are stripped; line breaks inside the message stay.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  // When nothing is left, code 12345 gives "error 12345".
  return text.empty() ? "error " + std::to_string(code) : Narrow(text);
}

}  // namespace pelorin::platform::win32
