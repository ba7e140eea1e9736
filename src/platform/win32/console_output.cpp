#include "platform/win32/console_output.h"

#include <algorithm>

#include "platform/win32/wide.h"

namespace pelorin::platform::win32 {
namespace {

constexpr std::string_view kEraseToEndOfLine = "\x1b[K";
// Held before a write to a pipe or file; a console gets every flush.
constexpr std::size_t kFileBuffer = 64 * 1024;

// The length of the longest start of text that ends on a whole UTF-8
// sequence and outside an unfinished ESC [ K.
std::size_t WholePart(std::string_view text) {
  std::size_t end = text.size();
  // An unfinished escape at the end.
  for (std::size_t back = 1; back <= std::min<std::size_t>(2, end); ++back) {
    if (kEraseToEndOfLine.starts_with(text.substr(end - back))) return end - back;
  }
  // A lead byte whose sequence is not complete.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, end); ++back) {
    const auto c = static_cast<unsigned char>(text[end - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? end - back : end;
  }
  return end;
}

}  // namespace

StdHandleBuffer::StdHandleBuffer(HANDLE handle) : handle_(handle) {
  DWORD mode = 0;
  console_ =
      handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE && GetConsoleMode(handle_, &mode) != 0;
}

StdHandleBuffer::~StdHandleBuffer() {
  sync();
  // What is left is an unfinished sequence: as it is.
  if (!pending_.empty() && !console_) {
    DWORD written = 0;
    WriteFile(handle_, pending_.data(), static_cast<DWORD>(pending_.size()), &written, nullptr);
  } else if (!pending_.empty()) {
    WriteToConsole(pending_);
  }
}

StdHandleBuffer::int_type StdHandleBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  xsputn(&byte, 1);
  return c;
}

std::streamsize StdHandleBuffer::xsputn(const char* bytes, std::streamsize count) {
  pending_.append(bytes, static_cast<std::size_t>(count));
  if (console_ || pending_.size() >= kFileBuffer) sync();
  return count;
}

int StdHandleBuffer::sync() {
  if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) {
    pending_.clear();
    return 0;
  }
  if (!console_) {
    // Bytes unchanged, in pieces the system takes in one call.
    std::string_view rest = pending_;
    while (!rest.empty()) {
      DWORD written = 0;
      const auto piece = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
      if (!WriteFile(handle_, rest.data(), piece, &written, nullptr) || written == 0) break;
      rest.remove_prefix(written);
    }
    pending_.clear();
    return 0;
  }
  const std::size_t whole = WholePart(pending_);
  std::string_view text = std::string_view(pending_).substr(0, whole);
  for (std::size_t at; (at = text.find(kEraseToEndOfLine)) != std::string_view::npos;) {
    WriteToConsole(text.substr(0, at));
    EraseToEndOfLine();
    text.remove_prefix(at + kEraseToEndOfLine.size());
  }
  WriteToConsole(text);
  pending_.erase(0, whole);
  return 0;
}

void StdHandleBuffer::WriteToConsole(std::string_view utf8) {
  const std::wstring wide = Widen(utf8);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    // Consoles take a limited amount at a time.
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
    DWORD written = 0;
    if (!WriteConsoleW(handle_, rest.data(), piece, &written, nullptr) || written == 0) return;
    rest.remove_prefix(written);
  }
}

void StdHandleBuffer::EraseToEndOfLine() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(handle_, &info)) return;
  const auto count = static_cast<DWORD>(std::max(0, info.dwSize.X - info.dwCursorPosition.X));
  DWORD done = 0;
  FillConsoleOutputCharacterW(handle_, L' ', count, info.dwCursorPosition, &done);
  FillConsoleOutputAttribute(handle_, info.wAttributes, count, info.dwCursorPosition, &done);
}

}  // namespace pelorin::platform::win32
