#include "session/site_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include "article/addresses.h"
#include "base/paths.h"
#include "platform/shell.h"
#include "session/messages.h"
#include "session/output_file.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

// Marks a as skipped for the reason why (a message of the catalogue) with
// its places filled by args.
void Skip(SiteArticle& a, const char* why, std::initializer_list<std::string_view> args = {}) {
  a.state = SiteArticle::State::kSkipped;
  a.reason = Fill(why, args);
  a.shown = Fill(Tr(why), args);
}

bool Matches(const std::vector<std::string>& globs, const std::string& name,
             const std::string& relative) {
  for (const std::string& g : globs) {
    if (platform::WildcardMatch(g, name) || platform::WildcardMatch(g, relative)) return true;
  }
  return false;
}

// The articles under options.paths, each once, in the order given (a
// folder's files in byte order of their paths). Paths that do not exist
// become skipped articles.
std::vector<SiteArticle> FindArticles(const SiteOptions& options) {
  std::vector<SiteArticle> articles;
  std::set<std::string> seen;
  const auto add = [&](const std::string& path) {
    if (!seen.insert(path).second) return;
    SiteArticle a;
    a.path = path;
    articles.push_back(std::move(a));
  };
  for (const std::string& given : options.paths) {
    std::error_code ec;
    const fs::path root = PathFromUtf8(given);
    if (!fs::is_directory(root, ec)) {
      const std::string name = Utf8FromPath(root.filename());
      if (!Matches(options.exclude, name, name)) add(given);
      continue;
    }
    std::vector<std::string> found;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = Utf8FromPath(it->path().filename());
      if (!name.empty() && name[0] == '.') {
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      // Symbolic links count as what they point at; one that points nowhere
      // is an article that cannot be read.
      if (it->is_directory(ec) || !(it->is_regular_file(ec) || it->is_symlink(ec))) continue;
      const std::string relative = Utf8FromPath(it->path().lexically_relative(root));
      if (!Matches(options.include, name, relative)) continue;
      if (Matches(options.exclude, name, relative)) continue;
      found.push_back(Utf8FromPath(it->path()));
    }
    std::sort(found.begin(), found.end());
    for (const std::string& path : found) add(path);
  }
  return articles;
}

bool ReadBytes(const std::string& path, std::string& bytes) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  bytes = s.str();
  return !in.bad();
}

// Why path cannot be rewritten in place (a message of the catalogue); null
// when it can. A file without any write permission bit counts as read-only
// for everyone, the administrator too.
const char* WhyNotWritable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return N_("cannot read it");
  if ((info.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0) {
    return N_("it is read-only");
  }
  const fs::path parent = PathFromUtf8(path).parent_path();
  const std::string folder = parent.empty() ? "." : Utf8FromPath(parent);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return N_("its folder is read-only");
  return nullptr;
}

// An article's text from its bytes: UTF-8 when they are UTF-8, GB18030
// otherwise (the text's own form, kept byte for byte).
std::string TextOf(const std::string& bytes, bool utf8) {
  return utf8 ? Utf8ToText(bytes) : bytes;
}
std::string BytesOf(const std::string& text, bool utf8) {
  return utf8 ? TextToUtf8(text) : text;
}

// The journal of the run, counting what it is told: every picture stored
// (with a key of its own) and its bytes, and every picture whose bytes were
// fetched.
class CountingJournal final : public PictureJournal {
 public:
  explicit CountingJournal(PictureJournal& inner) : inner_(inner) {}
  std::string AddressOf(const std::string& source) override { return inner_.AddressOf(source); }
  std::string AddressOfContent(const std::string& hash) override {
    return inner_.AddressOfContent(hash);
  }
  bool Record(const JournalEntry& entry) override {
    fetchedBytes += entry.size;
    if (!entry.key.empty()) {
      ++stored;
      storedBytes += entry.size;
    }
    return inner_.Record(entry);
  }
  int stored = 0;
  std::int64_t storedBytes = 0;
  std::int64_t fetchedBytes = 0;

 private:
  PictureJournal& inner_;
};

// Writes bytes as path, whole or not at all; with mode set (nonzero) the
// file gets that mode.
bool WriteWhole(const std::string& path, const std::string& bytes, std::string& why,
                mode_t mode = 0) {
  OutputFile file;
  if (!file.Open(path, why) || !file.Commit(bytes, why)) return false;
  if (mode != 0 && ::chmod(path.c_str(), mode) != 0) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

const LinkOutcome* SiteResult::OutcomeOf(const FoundLink& link) const {
  auto it = byFetchAddress.find(link.address);
  return it == byFetchAddress.end() ? nullptr : &report.links[it->second];
}

SiteResult RunSite(const SiteOptions& options, RunParts parts, const std::string& domain,
                   SiteEvents& events) {
  SiteResult result;
  // Every article is read, and checked for writing, before anything moves.
  result.articles = FindArticles(options);
  std::vector<FoundLink> distinct;
  std::set<std::string> gathered;
  for (SiteArticle& a : result.articles) {
    std::string bytes;
    if (!ReadBytes(a.path, bytes)) {
      Skip(a, N_("cannot read it"));
      continue;
    }
    a.utf8 = FirstNonUtf8Byte(bytes) == std::string_view::npos;
    if (const char* why = options.dryRun ? nullptr : WhyNotWritable(a.path)) {
      Skip(a, why);
      continue;
    }
    a.links = CollectLinks(TextOf(bytes, a.utf8));
    for (const FoundLink& link : a.links) {
      if (gathered.insert(link.address).second) distinct.push_back(link);
    }
  }
  events.ArticlesFound(static_cast<int>(result.articles.size()));

  if (options.dryRun) {
    for (const FoundLink& link : distinct) {
      if (IsOnDomain(link.address, domain)) continue;
      LinkOutcome o;
      o.oldAddress = link.written;
      o.fetchAddress = link.address;
      if (parts.journal != nullptr) o.newAddress = parts.journal->AddressOf(link.address);
      if (!o.newAddress.empty()) {
        o.state = LinkOutcome::State::kRelinked;
        o.reused = LinkOutcome::Reuse::kAddress;
        ++result.picturesKnown;
      } else {
        ++result.picturesToFetch;
      }
      result.report.links.push_back(std::move(o));
    }
  } else {
    std::unique_ptr<CountingJournal> counts;
    if (parts.journal != nullptr) {
      counts = std::make_unique<CountingJournal>(*parts.journal);
      parts.journal = counts.get();
    }
    result.report = RelinkRun(parts, domain).RunLinks(distinct, events);
    if (counts) {
      result.picturesMoved = counts->stored;
      result.bytesStored = counts->storedBytes;
      result.bytesFetched = counts->fetchedBytes;
    }
    if (result.report.end == RelinkReport::End::kQuit) {
      result.end = SiteResult::End::kQuit;
      return result;
    }
    if (result.report.end == RelinkReport::End::kNoFolder) {
      result.end = SiteResult::End::kNoFolder;
      return result;
    }
  }
  for (size_t i = 0; i < result.report.links.size(); ++i) {
    const LinkOutcome& o = result.report.links[i];
    result.byFetchAddress[o.fetchAddress] = i;
    if (o.reused != LinkOutcome::Reuse::kNone) ++result.picturesReused;
  }

  // Each article whose links changed is written whole, or not at all.
  for (SiteArticle& a : result.articles) {
    if (a.state == SiteArticle::State::kSkipped) {
      ++result.skipped;
      continue;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    bool toMove = false;
    for (const FoundLink& link : a.links) {
      const LinkOutcome* o = result.OutcomeOf(link);
      if (o == nullptr || IsOnDomain(link.address, domain)) continue;
      if (o->state == LinkOutcome::State::kRelinked) {
        pairs.emplace_back(link.written, o->newAddress);
      } else if (o->state == LinkOutcome::State::kKept) {
        ++result.keptLinks;
      } else {
        toMove = true;
      }
    }
    if (options.dryRun) {
      if (!pairs.empty() || toMove) {
        a.state = SiteArticle::State::kWouldChange;
        ++result.changed;
      }
      continue;
    }
    if (pairs.empty()) continue;
    // The article as it is now: edits made during the transfers are kept,
    // and its links are found again.
    std::string bytes;
    if (!ReadBytes(a.path, bytes) ||
        (a.utf8 && FirstNonUtf8Byte(bytes) != std::string_view::npos)) {
      Skip(a, N_("cannot read it again"));
    } else {
      const std::string rewritten = BytesOf(RewriteLinks(TextOf(bytes, a.utf8), pairs), a.utf8);
      std::string why;
      struct stat info {};
      const mode_t mode = ::stat(a.path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
      const std::string backup = a.path + ".orig";
      if (rewritten == bytes) {
        continue;
      } else if (options.backup && ::access(backup.c_str(), F_OK) != 0 &&
                 !WriteWhole(backup, bytes, why, mode)) {
        // An existing backup is the older original: it is kept.
        Skip(a, N_("cannot write {1}: {2}"), {backup, why});
      } else if (!WriteWhole(a.path, rewritten, why)) {
        Skip(a, N_("cannot write it: {1}"), {why});
      } else {
        a.state = SiteArticle::State::kChanged;
        ++result.changed;
        continue;
      }
    }
    ++result.skipped;
  }
  return result;
}

}  // namespace pelorin
