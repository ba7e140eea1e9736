/*
 * Decides, by host, which addresses a run takes. The constructor reduces each --only-hosts and
 * --skip-hosts pattern to the part that gets compared, and drops patterns that end up empty.
 * Chooses takes an http or https address's host:port from HostOf, tests it first against the only
 * patterns and then against the skip patterns. SplitPatterns breaks a command-line value into
 * patterns.
 */
#include "run/host_choice.h"

#include <utility>

#include "base/strings.h"
#include "platform/shell.h"
#include "run/transfer_engine.h"

namespace pelorin {
namespace {

// The pattern as it is compared: an address's host[:port], else as given.
std::string PatternHost(std::string_view pattern) {
  const size_t scheme = pattern.find("://");
  if (scheme == std::string_view::npos) return std::string(pattern);
  std::string_view rest = pattern.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

bool MatchesAny(const std::vector<std::string>& patterns, const std::string& hostPort) {
  // HostOf always ends in ":port"; the host is what comes before it.
  const std::string host = hostPort.substr(0, hostPort.rfind(':'));
  for (const std::string& p : patterns) {
    // A colon means the pattern carries a port, except that one ending in "]" is a bare bracketed
    // IPv6 host: "[::1]" is compared with the host, "[::1]:8080" with host:port.
    const bool withPort = p.find(':') != std::string::npos && p.back() != ']';
    if (platform::WildcardMatch(p, withPort ? hostPort : host)) return true;
  }
  return false;
}

}  // namespace

HostChoice::HostChoice(std::vector<std::string> only, std::vector<std::string> skip) {
  for (const std::string& p : only) only_.push_back(PatternHost(p));
  for (const std::string& p : skip) skip_.push_back(PatternHost(p));
  // An empty pattern would match every name (a listing's wildcard rule).
  std::erase_if(only_, [](const std::string& p) { return p.empty(); });
  std::erase_if(skip_, [](const std::string& p) { return p.empty(); });
}

bool HostChoice::Chooses(std::string_view address) const {
  if (choosesAll()) return true;
  if (!StartsWithNoCase(address, "http://") && !StartsWithNoCase(address, "https://")) {
    // Other schemes have no host to test, so skip patterns never exclude them.
    return only_.empty();
  }
  const std::string host = HostOf(address);
  // When an address matches both lists, skip wins.
  if (!only_.empty() && !MatchesAny(only_, host)) return false;
  return !MatchesAny(skip_, host);
}

std::vector<std::string> HostChoice::SplitPatterns(std::string_view value) {
  std::vector<std::string> patterns;
  // "a.com, ,b.com," gives {"a.com", "b.com"}.
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view one = TrimBytes(value.substr(0, comma), " \t");
    if (!one.empty()) patterns.emplace_back(one);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return patterns;
}

}  // namespace pelorin
