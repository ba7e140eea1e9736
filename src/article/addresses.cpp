/*
 * Builds the URL sent for an address written in a text, the public address of a stored key, and
 * tests whether an address lies on a download domain. AddressToUrl recodes the text to UTF-8 and
 * then percent-escapes bytes. IsOnDomain strips the scheme, compares the host, then compares the
 * optional path of the domain.
 */
#include "article/addresses.h"

#include <string_view>

#include "base/strings.h"
#include "util/codepage.h"

namespace pelorin {

std::string AddressToUrl(const std::string& address) {
  static const char kHex[] = "0123456789ABCDEF";
  // A zero byte ends TextToUtf8; the address goes on after it.
  std::string utf8;
  // When no zero is left, zero is npos, so zero - start is huge and substr takes the rest of the
  // address.
  for (size_t start = 0;;) {
    const size_t zero = address.find('\0', start);
    utf8 += TextToUtf8(std::string_view(address).substr(start, zero - start));
    if (zero == std::string::npos) break;
    utf8 += '\0';
    start = zero + 1;
  }
  std::string url;
  for (unsigned char c : utf8) {
    // "%" is printable and passes through, which is why existing escapes survive. For example,
    // byte 0xE4 becomes "%E4" and a blank becomes "%20".
    if (c >= 0x80 || c <= 0x20 || c == 0x7F) {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    } else {
      url += static_cast<char>(c);
    }
  }
  return url;
}

std::string PublicAddress(const std::string& domain, const std::string& key) {
  return "http://" + domain + "/" + PercentDecode(key, true);
}

bool IsOnDomain(const std::string& address, const std::string& domain) {
  if (domain.empty()) return false;
  std::string_view rest(address);
  if (StartsWithNoCase(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (StartsWithNoCase(rest, "https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  const std::string_view wanted(domain);
  const size_t slash = wanted.find('/');
  const size_t end = rest.find_first_of("/?#");
  if (!EqualsNoCase(rest.substr(0, end), wanted.substr(0, slash))) return false;
  if (slash == std::string_view::npos) return true;
  std::string_view path = wanted.substr(slash);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (end == std::string_view::npos || rest[end] != '/') return false;
  const std::string_view addressPath = rest.substr(end, rest.find_first_of("?#", end) - end);
  // The boundary check keeps "/bucketx" from matching "/bucket".
  return addressPath.starts_with(path) &&
         (addressPath.size() == path.size() || addressPath[path.size()] == '/');
}

}  // namespace pelorin
