// Which Referer a picture's download sends, by the host of its address.
//
// Many sites refuse a picture to a request without a Referer from their own
// pages; others refuse a foreign one. Downloads send none unless a rule says
// otherwise. A rule is HOST=WHAT, rules separated by commas or blanks; HOST
// is a host name, "*" standing for any run of characters ("*.example.com",
// "*"), matched ignoring case against the host of the picture's address
// (without its port); the first rule that matches decides. WHAT is
//   none      no Referer;
//   origin    the picture's own site, "scheme://host[:port]/";
//   article   the address of the article the picture is in (given to the
//             run; no Referer when the run knows none);
//   an http:// or https:// address, sent as it is.
// Example: "*.guarded.example=origin, cdn.example=article, *=none".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

class RefererRules {
 public:
  enum class Kind { kNone, kOrigin, kArticle, kFixed };
  struct Rule {
    std::string host;  // the host pattern
    Kind kind = Kind::kNone;
    std::string address;  // kFixed
  };

  // Reads rules from text into out; false, with the first rule that is not
  // one in bad, when text holds such a rule (out is then untouched). An
  // empty text gives no rules.
  static bool Parse(std::string_view text, RefererRules& out, std::string& bad);

  bool empty() const { return rules_.empty(); }
  // The rules as given.
  const std::string& text() const { return text_; }

  // The first rule whose host pattern matches the host of address; null
  // when none does (or address has no host).
  const Rule* Find(std::string_view address) const;

 private:
  std::vector<Rule> rules_;
  std::string text_;
};

// The Referer that rule gives for a picture at address in the article at
// articleUrl (empty: unknown); empty: none is sent.
std::string RefererOf(const RefererRules::Rule& rule, std::string_view address,
                      const std::string& articleUrl);

// "scheme://host[:port]/" of an http or https address, as written but for
// the scheme in lower case; empty for any other address.
std::string OriginOf(std::string_view address);

}  // namespace pelorin
