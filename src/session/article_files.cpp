/*
 * Finds the articles of an ArticleTree on disk, reads each one, and converts between its bytes and
 * its text form. FindArticles first resolves every given path, because those resolved folders and
 * files are the only places a symbolic link may lead. It then takes each given path either as a
 * single file or as a folder to walk. Every candidate goes through one classifier that decides
 * whether it is an article or a skipped entry. Paths already seen are dropped, so each file
 * appears once, at its first place. Skip is the shared way to mark an article skipped.
 */
#include "session/article_files.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/shell.h"
#include "session/messages.h"
#include "session/output_file.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

// A glob may match either the bare file name or the path relative to the walked root, so both
// "*.md" and a glob that names a subfolder can select a file.
bool Matches(const std::vector<std::string>& globs, const std::string& name,
             const std::string& relative) {
  for (const std::string& g : globs) {
    if (platform::WildcardMatch(g, name) || platform::WildcardMatch(g, relative)) return true;
  }
  return false;
}

// Whether real (a real path) lies inside one of the folders of roots or is
// one of its files.
bool InsideGiven(const std::string& real, const std::vector<std::string>& folders,
                 const std::set<std::string>& files) {
  // A file given by name counts as inside only when its resolved path matches exactly.
  if (files.count(real)) return true;
  for (const std::string& folder : folders) {
    // The trailing slash stops "/site" from claiming "/site2/a.md". The root folder is already its
    // own prefix, so adding a slash would make "//" and match nothing.
    const std::string prefix = folder == "/" ? folder : folder + "/";
    if (real.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

}  // namespace

// The same message and arguments fill both texts: reason keeps the English words for the report,
// and shown keeps the words translated with Tr.
void Skip(Article& a, const char* why, std::initializer_list<std::string_view> args) {
  a.state = Article::State::kSkipped;
  a.reason = Fill(why, args);
  a.shown = Fill(Tr(why), args);
}

std::vector<Article> FindArticles(const ArticleTree& tree, bool removeLeftovers,
                                  TreeFindings& findings) {
  using platform::FileStatus;
  std::vector<Article> articles;
  std::set<std::string> seen;
  // Records one article, or one skipped entry when why is given.
  const auto add = [&](const std::string& path, const char* why = nullptr) {
    // The first occurrence of a path wins. A file reached both as a given path and through a
    // folder, or both directly and through a link, keeps its first place and its first state.
    if (!seen.insert(path).second) return;
    Article a;
    a.path = path;
    if (why != nullptr) Skip(a, why);
    articles.push_back(std::move(a));
  };
  // Returns the canonical path. An empty result marks a path that cannot be resolved, such as a
  // missing file or a dangling link.
  const auto real = [](const fs::path& path) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    return ec ? std::string() : Utf8FromPath(resolved);
  };
  // Removes a file only when leftovers were asked for and OutputFile::IsLeftTemporary accepts it.
  // It is counted only when platform::RemoveFile returns 0.
  const auto removeIfLeft = [&](const std::string& path) {
    if (removeLeftovers && OutputFile::IsLeftTemporary(path) && platform::RemoveFile(path) == 0) {
      ++findings.temporariesRemoved;
    }
  };
  // The paths given, resolved: where a link may lead.
  std::vector<std::string> folders;
  // Holds given paths that resolve to anything other than a folder. A link may lead to one of
  // these files exactly.
  std::set<std::string> files;
  for (const std::string& given : tree.paths) {
    const std::string resolved = real(PathFromUtf8(given));
    // A given path that cannot be resolved widens neither set.
    if (resolved.empty()) continue;
    (platform::StatusOf(resolved).kind == FileStatus::Kind::kFolder ? folders.push_back(resolved)
                                                                    : (void)files.insert(resolved));
  }
  // The article that path (found in a folder, or given) stands for.
  const auto consider = [&](const std::string& path) {
    // The status is read without following links, so a link is told apart from the file it leads
    // to.
    const FileStatus own = platform::StatusOf(path, platform::Links::kDoNotFollow);
    if (own.kind == FileStatus::Kind::kRegular) {
      const std::string resolved = real(PathFromUtf8(path));
      // The real path is used when there is one, so that seen treats a file and a link to it as
      // the same article.
      add(resolved.empty() ? path : resolved);
      return;
    }
    // Neither a regular file nor a link: a missing path reads as "cannot read it", and anything
    // else (a folder, a device, a pipe) as "it is not a regular file".
    if (own.kind != FileStatus::Kind::kLink) {
      add(path, own.kind == FileStatus::Kind::kMissing ? N_("cannot read it")
                                                       : N_("it is not a regular file"));
      return;
    }
    const std::string resolved = real(PathFromUtf8(path));
    if (resolved.empty()) {
      add(path, N_("cannot read it"));
    } else if (platform::StatusOf(resolved).kind != FileStatus::Kind::kRegular) {
      add(path, N_("it is not a regular file"));
    } else if (!InsideGiven(resolved, folders, files)) {
      add(path, N_("it is a link to a file outside the paths given"));
    } else {
      // The article is added under its target's path, so the target found directly elsewhere is
      // not taken twice.
      add(resolved);
    }
  };
  // Each given path is handled in the order given. Its own articles are appended before the next
  // path's.
  for (const std::string& given : tree.paths) {
    std::error_code ec;
    const fs::path root = PathFromUtf8(given);
    const std::string realRoot = real(root);
    // A given path that does not resolve to a folder is taken as one article. Its exclude globs
    // are tested against its file name alone, which is passed as both the name and the relative
    // path.
    if (realRoot.empty() || platform::StatusOf(realRoot).kind != FileStatus::Kind::kFolder) {
      const std::string name = Utf8FromPath(root.filename());
      if (Matches(tree.exclude, name, name)) continue;
      if (!realRoot.empty()) {
        // Temporary files of this article that a killed run left.
        const fs::path parent = PathFromUtf8(realRoot).parent_path();
        // A parent that comes out empty is replaced by the current folder.
        const std::string folder = parent.empty() ? "." : Utf8FromPath(parent);
        const std::string base = Utf8FromPath(PathFromUtf8(realRoot).filename());
        // For example, for post.md the search is for ".post.md.*" beside it; removeIfLeft still
        // checks each name before removing it.
        for (const std::string& left : platform::ListFolder(folder, "." + base + ".*")) {
          removeIfLeft(folder + "/" + left);
        }
      }
      consider(given);
      continue;
    }
    // Paths are gathered first and classified only after sorting.
    std::vector<std::string> found;
    // Folders that cannot be read are skipped instead of failing the walk. An error while opening
    // the root leaves the loop below with nothing to do.
    fs::recursive_directory_iterator it(PathFromUtf8(realRoot),
                                        fs::directory_options::skip_permission_denied, ec);
    // Any error reported while advancing ends the walk of this root. Files already gathered are
    // still considered.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = Utf8FromPath(it->path().filename());
      // Entries whose names begin with a dot are never articles. Hidden folders are not entered,
      // and hidden files are checked only as possible leftover temporaries.
      if (!name.empty() && name[0] == '.') {
        if (it->is_directory(ec)) {
          it.disable_recursion_pending();
        } else {
          removeIfLeft(Utf8FromPath(it->path()));
        }
        continue;
      }
      // Folders are walked, not followed through links.
      if (it->is_directory(ec)) continue;
      // The relative path is measured from the resolved root, so it does not depend on how the
      // root was spelled.
      const std::string relative = Utf8FromPath(it->path().lexically_relative(realRoot));
      if (!Matches(tree.include, name, relative)) continue;
      if (Matches(tree.exclude, name, relative)) continue;
      found.push_back(Utf8FromPath(it->path()));
    }
    // Sorting by std::string comparison gives byte order, so the result does not depend on the
    // order in which the folder was listed.
    std::sort(found.begin(), found.end());
    for (const std::string& path : found) consider(path);
  }
  return articles;
}

// Returns null only for ReadState::kRead.
const char* ReadArticle(const std::string& path, std::int64_t maxBytes, std::string& bytes) {
  int error = 0;
  switch (platform::ReadRegularFile(path, maxBytes, bytes, error)) {
    case platform::ReadState::kRead:
      return nullptr;
    case platform::ReadState::kNotRegular:
      return N_("it is not a regular file");
    case platform::ReadState::kTooLarge:
      return N_("it is larger than --max-size");
    case platform::ReadState::kFailed:
      break;
  }
  // Reached for ReadState::kFailed and for any state the switch does not name.
  return N_("cannot read it");
}

// The utf8 flag alone chooses the conversion. Bytes that are not UTF-8 are already in text form
// and are returned unchanged.
std::string TextOf(const std::string& bytes, bool utf8) {
  return utf8 ? Utf8ToText(bytes) : bytes;
}
std::string BytesOf(const std::string& text, bool utf8) {
  return utf8 ? TextToUtf8(text) : text;
}

}  // namespace pelorin
