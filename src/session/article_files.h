// The articles of a site on disk, as the runs over many articles take them
// (the whole-site run of session/site_run.h, verify): the files named and
// the files under the folders named (recursively; hidden files and folders
// skipped) whose names match the include globs and none of the exclude
// globs, each read whole up to a size, in its own encoding.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "article/article_links.h"

namespace pelorin {

// The usual limit on an article's size: far above any article written by
// hand, far below what would exhaust memory.
inline constexpr std::int64_t kDefaultMaxArticleBytes = std::int64_t{64} << 20;

// Which files are articles.
struct ArticleTree {
  std::vector<std::string> paths;
  std::vector<std::string> include = {"*.md", "*.markdown", "*.mdx", "*.html", "*.htm"};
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
  // How its links are read, and its links as the text spells them (local
  // pictures by their file:// address), in order.
  LinkReading reading;
  std::vector<FoundLink> links;
};

// Marks a as skipped for the reason why (a message of the catalogue) with
// its places filled by args.
void Skip(Article& a, const char* why, std::initializer_list<std::string_view> args = {});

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
