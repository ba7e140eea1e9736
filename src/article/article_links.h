// The links of an article as a run reads them: its web links (article/
// links.h), outside Markdown code when asked, and, when asked, the pictures
// it names by a path, each as the file:// address of the file it names, and
// the pictures it holds itself as data: addresses, each by the name
// DataPictureName gives it (article/data_address.h).
//
// A path is resolved as a browser or a site generator would: relative to the
// article's folder; beginning with "/" against the site's root folder (left
// alone without one); "file://" addresses as the absolute paths they name;
// percent escapes decoded, raw non-ASCII names as written, backslashes read
// as "/"; a "?query" or "#fragment" dropped. Embeds ("![[a.png]]") are looked
// for beside the article, then at the top of each folder of the article's
// tree. Anything else (an address of another scheme, "//host/...", a Windows
// drive path) is no local picture. A path whose real file (links followed)
// lies outside the folders allowed is left alone, so an article cannot send
// files from elsewhere on the disk to a public bucket.
//
// Texts are GB18030 bytes; paths and file:// addresses are file-system paths
// (UTF-8 on a usual system) recoded as texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "article/links.h"
#include "article/markdown.h"

namespace pelorin {

// Where the local pictures of one article may be.
struct LocalPictureRules {
  // The article's folder (a real path); relative paths start here.
  std::string articleFolder;
  // The site's root folder for paths beginning with "/"; empty: those stay.
  std::string root;
  // Real paths of the folders a picture must lie in (the root among them
  // when there is one).
  std::vector<std::string> allowed;
  // The files under allowed (not hidden), for embeds found by name: listed
  // the first time one is looked for; the articles of one run share it.
  struct FileList {
    bool listed = false;
    std::vector<std::string> paths;
  };
  std::shared_ptr<FileList> files = std::make_shared<FileList>();
};

// The rules for the article at articlePath (a file-system path): its real
// folder; root and every folder of allowed made real paths; the article's
// folder and root allowed too. A folder that does not exist is left out.
LocalPictureRules LocalRulesFor(const std::string& articlePath, const std::string& root,
                                const std::vector<std::string>& allowed);

// How to read the links of one article.
struct LinkReading {
  ArticleKind kind = ArticleKind::kMarkdown;
  LinkScope scope = LinkScope::kWholeText;
  // Whether pictures named by a path are links too.
  bool local = false;
  // Whether pictures held as data: addresses (in the places pictures are
  // named: Markdown images and definitions, img src, srcset) are links too.
  bool dataUris = false;
  LocalPictureRules rules;
};

// True for the file:// addresses that local pictures are given.
bool IsLocalAddress(std::string_view address);

// The path of a local picture's address ("file://" + path).
std::string LocalPath(std::string_view address);

// The file:// address of the picture that reference names by a path under
// rules: "file://" and its real path when the file exists, its normalised
// path when it does not (a run then keeps the reference as unreadable); the
// empty text when it is no local picture or lies outside rules.allowed.
std::string LocalPictureAddress(const PictureReference& reference, const LocalPictureRules& rules);

// The links of text read as reading says, in order of their offsets. A local
// picture's written and address are both its file:// address; a data:
// picture's are its DataPictureName and its data the address itself. With
// reading.dataUris, web links inside a data: picture (the namespace of an
// SVG) are no links of the article.
std::vector<FoundLink> ArticleLinks(std::string_view text, const LinkReading& reading);

// text with its web links rewritten as RewriteLinks does (pairs of written
// address and new address) and, when reading.local, every local picture
// whose file:// address is the first text of a pair pointed at the second:
// the destination replaced, an embed written as EmbedReplacement gives;
// when reading.dataUris, every data: picture whose name is the first text
// of a pair likewise. Every other byte stays. Linear in the size of text.
std::string RewriteArticle(std::string_view text, const LinkReading& reading,
                           const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace pelorin
