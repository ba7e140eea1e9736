/*
 * Parses referer rules into an ordered list of host patterns, finds the first rule whose pattern
 * wildcard-matches a picture address's host, and turns that rule into Referer text through
 * RefererOf. OriginOf and HostOf slice the authority the same way: they check the scheme ignoring
 * case, cut at the first '/', '?' or '#', and drop everything up to the last '@'. Parse builds
 * into a fresh object and moves it into out only on success.
 */
#include "run/referer_rules.h"

#include "base/strings.h"
#include "platform/shell.h"  // WildcardMatch

namespace pelorin {
namespace {

// The host of an http or https address, without user and port; empty for
// any other address.
std::string_view HostOf(std::string_view address) {
  // Relying on OriginOf means only http or https addresses with a non-empty authority get a host.
  const std::string origin = OriginOf(address);
  if (origin.empty()) return {};
  std::string_view authority = address.substr(address.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    return authority.substr(0, authority.find(']') + 1);
  }
  // Without a port, find returns npos and the whole authority stays.
  return authority.substr(0, authority.find(':'));
}

}  // namespace

std::string OriginOf(std::string_view address) {
  std::string scheme;
  if (StartsWithNoCase(address, "http://")) {
    scheme = "http://";
  } else if (StartsWithNoCase(address, "https://")) {
    scheme = "https://";
  } else {
    return "";
  }
  std::string_view authority = address.substr(scheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Credentials in an address are never passed on to anybody.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return "";
  return scheme + std::string(authority) + "/";
}

bool RefererRules::Parse(std::string_view text, RefererRules& out, std::string& bad) {
  RefererRules parsed;
  parsed.text_ = std::string(TrimBytes(text, " \t"));
  size_t at = 0;
  while (at < text.size()) {
    const size_t begin = text.find_first_not_of(", \t", at);
    if (begin == std::string_view::npos) break;
    size_t end = text.find_first_of(", \t", begin);
    if (end == std::string_view::npos) end = text.size();
    at = end;
    const std::string_view item = text.substr(begin, end - begin);
    const size_t eq = item.find('=');
    // Set before each check, so a failing return leaves the offending item here; it is cleared on
    // success.
    bad = std::string(item);
    // Only the first '=' splits the item, so "a=b=c" gets "b=c" as its WHAT and is rejected.
    if (eq == 0 || eq == std::string_view::npos) return false;
    Rule rule;
    rule.host = std::string(item.substr(0, eq));
    const std::string_view what = item.substr(eq + 1);
    if (what == "none") {
      rule.kind = Kind::kNone;
    } else if (what == "origin") {
      rule.kind = Kind::kOrigin;
    } else if (what == "article") {
      rule.kind = Kind::kArticle;
    } else if (!OriginOf(what).empty()) {
      rule.kind = Kind::kFixed;
      rule.address = std::string(what);
    } else {
      return false;
    }
    parsed.rules_.push_back(std::move(rule));
  }
  bad.clear();
  out = std::move(parsed);
  return true;
}

const RefererRules::Rule* RefererRules::Find(std::string_view address) const {
  const std::string_view host = HostOf(address);
  if (host.empty()) return nullptr;
  for (const Rule& rule : rules_) {
    // The first match wins, so an early "*" shadows every rule after it.
    if (platform::WildcardMatch(rule.host, host)) return &rule;
  }
  return nullptr;
}

std::string RefererOf(const RefererRules::Rule& rule, std::string_view address,
                      const std::string& articleUrl) {
  switch (rule.kind) {
    case RefererRules::Kind::kNone:
      return "";
    case RefererRules::Kind::kOrigin:
      return OriginOf(address);
    case RefererRules::Kind::kArticle:
      return articleUrl;
    case RefererRules::Kind::kFixed:
      return rule.address;
  }
  return "";
}

}  // namespace pelorin
