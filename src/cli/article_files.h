// The command line's options for the articles of a site on disk
// (session/article_files.h) and for the hosts whose pictures a command
// takes (run/host_choice.h), shared by relink and verify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "session/article_files.h"

namespace pelorin {

// A size as --max-size takes it: digits, optionally followed by k, M or G
// (units of 1024); at least one byte. False when text is none.
bool ParseSize(const std::string& text, std::int64_t& bytes);

// Takes args[i] when it is an option of the tree (--include GLOB, --exclude
// GLOB, --max-size BYTES), moving i past its value: 0 when taken, -1 when
// args[i] is no such option, kExitUsage (told on err as "pelorin COMMAND:
// ...") when its value is missing or wrong.
int TakeTreeOption(const std::vector<std::string>& args, std::size_t& i, ArticleTree& tree,
                   std::ostream& err, const std::string& command);

// The hosts a command's --only-hosts and --skip-hosts options name.
struct HostOptions {
  std::vector<std::string> only;
  std::vector<std::string> skip;
};

// Takes args[i] when it is --only-hosts or --skip-hosts, as TakeTreeOption
// does; the value is one pattern or several separated by commas, and the
// option may be repeated (run/host_choice.h).
int TakeHostOption(const std::vector<std::string>& args, std::size_t& i, HostOptions& hosts,
                   std::ostream& err, const std::string& command);

}  // namespace pelorin
