/*
 * Finds the published address in an article's front matter. After an optional UTF-8 byte-order
 * mark, the first line must be a "---" or "+++" fence. The lines up to the same fence are then
 * read as key/value pairs until a url-like key holds an absolute http or https address.
 */
#include "article/front_matter.h"

#include <string_view>

#include "base/strings.h"

namespace pelorin {

std::string ArticleUrlOf(const std::string& text) {
  std::string_view rest(text);
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  const std::string_view fence = rest.substr(0, 3);
  if (fence != "---" && fence != "+++") return "";
  const size_t firstEnd = rest.find('\n');
  // The fence must stand alone on its line apart from blanks and "\r", so "---title" opens no
  // front matter.
  if (firstEnd == std::string_view::npos || TrimBytes(rest.substr(0, firstEnd), " \t\r") != fence) {
    return "";
  }
  rest.remove_prefix(firstEnd + 1);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = TrimBytes(rest.substr(0, end), " \t\r");
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line == fence) break;
    // YAML writes "key: value", TOML "key = value".
    const size_t sep = line.find(fence == "---" ? ':' : '=');
    if (sep == std::string_view::npos) continue;
    const std::string_view key = TrimBytes(line.substr(0, sep), " \t");
    if (key != "url" && key != "permalink" && key != "canonical_url" && key != "canonicalURL") {
      continue;
    }
    std::string_view value = TrimBytes(line.substr(sep + 1), " \t");
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A matching key with any other value, such as "/posts/a/", is passed over, and later keys are
    // still tried.
    if (StartsWithNoCase(value, "http://") || StartsWithNoCase(value, "https://")) {
      return std::string(value);
    }
  }
  return "";
}

}  // namespace pelorin
