/*
 * Option readers for relink and verify. Each Take function checks args[i] and returns -1 when it
 * is not its option. Otherwise it consumes the value that follows, moves i past it and fills the
 * tree or host lists. A missing or bad value is reported on err, and kExitUsage is returned.
 * ParseSize turns a --max-size value into bytes.
 */
#include "cli/article_files.h"

#include <ostream>
#include <utility>

#include "base/strings.h"
#include "cli/command_line.h"  // kExitUsage
#include "run/host_choice.h"
#include "session/messages.h"

namespace pelorin {

bool ParseSize(const std::string& text, std::int64_t& bytes) {
  std::size_t digits = 0;
  std::int64_t n = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    // A number already above 2^40 with another digit to come is refused.
    if (n > (std::int64_t{1} << 40)) return false;
    n = n * 10 + (text[digits] - '0');
    ++digits;
  }
  // "0", "k" and "" are refused; "4k" gives 4 << 10 = 4096 bytes.
  if (digits == 0 || n == 0) return false;
  const std::string unit = text.substr(digits);
  int shift = 0;
  // The unit must be all that follows the digits; lowercase k is accepted, but m and g are not.
  if (unit == "k" || unit == "K") {
    shift = 10;
  } else if (unit == "M") {
    shift = 20;
  } else if (unit == "G") {
    shift = 30;
  } else if (!unit.empty()) {
    return false;
  }
  bytes = n << shift;
  return true;
}

int TakeTreeOption(const std::vector<std::string>& args, std::size_t& i, ArticleTree& tree,
                   std::ostream& err, const std::string& command) {
  const std::string& a = args[i];
  if (a != "--include" && a != "--exclude" && a != "--max-size") return -1;
  if (i + 1 >= args.size()) {
    err << "pelorin " << command << ": " << Fill(Tr("{1} needs a value"), {a}) << "\n";
    return kExitUsage;
  }
  const std::string& v = args[++i];
  if (a == "--include") {
    // Includes given replace the usual ones.
    if (std::exchange(tree.usualIncludes, false)) tree.include.clear();
    tree.include.push_back(v);
  } else if (a == "--exclude") {
    tree.exclude.push_back(v);
  } else if (!ParseSize(v, tree.maxBytes)) {
    err << "pelorin " << command << ": "
        << Fill(Tr("--max-size takes a size in bytes (a number, with k, M or G after it for "
                   "units of 1024), not \"{1}\""),
                {ShownArgument(v)})
        << "\n";
    return kExitUsage;
  }
  return 0;
}

int TakeHostOption(const std::vector<std::string>& args, std::size_t& i, HostOptions& hosts,
                   std::ostream& err, const std::string& command) {
  const std::string& a = args[i];
  if (a != "--only-hosts" && a != "--skip-hosts") return -1;
  if (i + 1 >= args.size()) {
    err << "pelorin " << command << ": " << Fill(Tr("{1} needs a value"), {a}) << "\n";
    return kExitUsage;
  }
  const std::vector<std::string> patterns = HostChoice::SplitPatterns(args[++i]);
  // A value that yields no pattern at all is a usage error.
  if (patterns.empty()) {
    err << "pelorin " << command << ": " << Fill(Tr("{1} needs a host name or pattern"), {a})
        << "\n";
    return kExitUsage;
  }
  // Repeated options append, so "--only-hosts a --only-hosts b" keeps both patterns.
  std::vector<std::string>& into = a == "--only-hosts" ? hosts.only : hosts.skip;
  into.insert(into.end(), patterns.begin(), patterns.end());
  return 0;
}

}  // namespace pelorin
