// The articles of a site on disk, as the commands over many articles take
// them (relink --in-place, verify): the files named and the files under the
// folders named (recursively; hidden files and folders skipped) whose names
// match the include globs and none of the exclude globs, each read whole up
// to a size, in its own encoding.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "article/links.h"

namespace pelorin {

// The usual limit on an article's size: far above any article written by
// hand, far below what would exhaust memory.
inline constexpr std::int64_t kDefaultMaxArticleBytes = std::int64_t{64} << 20;

// Which files are articles.
struct ArticleTree {
  std::vector<std::string> paths;
  std::vector<std::string> include = {"*.md", "*.markdown", "*.html", "*.htm"};
  std::vector<std::string> exclude;
  std::int64_t maxBytes = kDefaultMaxArticleBytes;
  // True until an --include replaces the usual includes.
  bool usualIncludes = true;
};

// One article and what became of it.
struct Article {
  enum class State { kUnchanged, kChanged, kWouldChange, kSkipped };
  // Its real path (links and "." and ".." resolved); as given when it has
  // none (a dangling link).
  std::string path;
  bool utf8 = true;
  State state = State::kUnchanged;
  std::string reason;  // kSkipped: why, in English (the report's words)
  std::string shown;   // the same in the user's language
  // Its links as the text spells them, in order.
  std::vector<FoundLink> links;
};

// Marks a as skipped for the reason why (a message of the catalogue) with
// its places filled by args.
void Skip(Article& a, const char* why, std::initializer_list<std::string_view> args = {});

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

// What FindArticles found beside the articles.
struct TreeFindings {
  int temporariesRemoved = 0;  // temporary files left by killed runs
};

// The articles of tree, each once by its real path, in the order given (a
// folder's files in byte order of their paths). Only regular files are
// articles; a symbolic link counts as the file it leads to when that is a
// regular file inside a path given. Paths that do not exist, links that
// lead elsewhere and special files named like articles become skipped
// articles. With removeLeftovers, temporary files that a killed run left
// beside the articles are removed (counted in findings).
std::vector<Article> FindArticles(const ArticleTree& tree, bool removeLeftovers,
                                  TreeFindings& findings);

// Reads the article at path (a real path) into bytes; the reason it cannot
// be (a message of the catalogue), or null.
const char* ReadArticle(const std::string& path, std::int64_t maxBytes, std::string& bytes);

// An article's text from its bytes: UTF-8 when they are UTF-8, GB18030
// otherwise (the text's own form, kept byte for byte); and back.
std::string TextOf(const std::string& bytes, bool utf8);
std::string BytesOf(const std::string& text, bool utf8);

}  // namespace pelorin
