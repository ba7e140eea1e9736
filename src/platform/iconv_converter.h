// A character-set converter over iconv (over the system's code-page routines
// on Windows: win32/code_page_converter.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorin::platform {

// Owns one iconv conversion descriptor from one encoding to another (iconv
// names, e.g. "GB18030", "UTF-8", "UTF-16LE"). Not copyable; moving leaves the
// source closed. Not thread-safe: one object per thread of use.
class IconvConverter {
 public:
  IconvConverter(const char* toEncoding, const char* fromEncoding);
  ~IconvConverter();
  IconvConverter(const IconvConverter&) = delete;
  IconvConverter& operator=(const IconvConverter&) = delete;
  IconvConverter(IconvConverter&& other) noexcept;
  IconvConverter& operator=(IconvConverter&& other) noexcept;

  // False when iconv does not know one of the two encodings.
  bool IsOpen() const;

  // Converts all of input and returns the bytes in the target encoding. Where
  // the input holds a sequence that is invalid (or that the target cannot
  // hold), replacement (bytes already in the target encoding) is appended and
  // inputUnit bytes of input are skipped; an incomplete sequence at the end
  // gives one replacement. Returns the empty string when not open.
  std::string Convert(std::string_view input, std::string_view replacement,
                      std::size_t inputUnit = 1);

 private:
  void* handle_;  // iconv_t; (iconv_t)-1 when closed
};

}  // namespace pelorin::platform
