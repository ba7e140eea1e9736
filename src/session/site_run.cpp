#include "session/site_run.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "article/addresses.h"
#include "base/paths.h"
#include "platform/files.h"
#include "platform/shell.h"
#include "session/checked_journal.h"
#include "session/messages.h"
#include "session/output_file.h"
#include "session/sqlite_journal.h"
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

// What FindArticles found beside the articles.
struct TreeFindings {
  int temporariesRemoved = 0;  // temporary files left by killed runs
};

// Whether real (a real path) lies inside one of the folders of roots or is
// one of its files.
bool InsideGiven(const std::string& real, const std::vector<std::string>& folders,
                 const std::set<std::string>& files) {
  if (files.count(real)) return true;
  for (const std::string& folder : folders) {
    const std::string prefix = folder == "/" ? folder : folder + "/";
    if (real.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// The articles under options.paths, each once by its real path, in the
// order given (a folder's files in byte order of their paths). Only regular
// files are articles; a symbolic link counts as the file it leads to when
// that is a regular file inside a path given. Paths that do not exist,
// links that lead elsewhere and special files named like articles become
// skipped articles. Unless dryRun, temporary files that a killed run left
// beside the articles are removed (counted in findings).
std::vector<SiteArticle> FindArticles(const SiteOptions& options, TreeFindings& findings) {
  using platform::FileStatus;
  std::vector<SiteArticle> articles;
  std::set<std::string> seen;
  const auto add = [&](const std::string& path, const char* why = nullptr) {
    if (!seen.insert(path).second) return;
    SiteArticle a;
    a.path = path;
    if (why != nullptr) Skip(a, why);
    articles.push_back(std::move(a));
  };
  const auto real = [](const fs::path& path) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    return ec ? std::string() : Utf8FromPath(resolved);
  };
  const auto removeIfLeft = [&](const std::string& path) {
    if (!options.dryRun && OutputFile::IsLeftTemporary(path) && platform::RemoveFile(path) == 0) {
      ++findings.temporariesRemoved;
    }
  };
  // The paths given, resolved: where a link may lead.
  std::vector<std::string> folders;
  std::set<std::string> files;
  for (const std::string& given : options.paths) {
    const std::string resolved = real(PathFromUtf8(given));
    if (resolved.empty()) continue;
    (platform::StatusOf(resolved).kind == FileStatus::Kind::kFolder ? folders.push_back(resolved)
                                                                    : (void)files.insert(resolved));
  }
  // The article that path (found in a folder, or given) stands for.
  const auto consider = [&](const std::string& path) {
    const FileStatus own = platform::StatusOf(path, platform::Links::kDoNotFollow);
    if (own.kind == FileStatus::Kind::kRegular) {
      const std::string resolved = real(PathFromUtf8(path));
      add(resolved.empty() ? path : resolved);
      return;
    }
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
      add(resolved);
    }
  };
  for (const std::string& given : options.paths) {
    std::error_code ec;
    const fs::path root = PathFromUtf8(given);
    const std::string realRoot = real(root);
    if (realRoot.empty() || platform::StatusOf(realRoot).kind != FileStatus::Kind::kFolder) {
      const std::string name = Utf8FromPath(root.filename());
      if (Matches(options.exclude, name, name)) continue;
      if (!realRoot.empty()) {
        // Temporary files of this article that a killed run left.
        const fs::path parent = PathFromUtf8(realRoot).parent_path();
        const std::string folder = parent.empty() ? "." : Utf8FromPath(parent);
        const std::string base = Utf8FromPath(PathFromUtf8(realRoot).filename());
        for (const std::string& left : platform::ListFolder(folder, "." + base + ".*")) {
          removeIfLeft(folder + "/" + left);
        }
      }
      consider(given);
      continue;
    }
    std::vector<std::string> found;
    fs::recursive_directory_iterator it(PathFromUtf8(realRoot),
                                        fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = Utf8FromPath(it->path().filename());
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
      const std::string relative = Utf8FromPath(it->path().lexically_relative(realRoot));
      if (!Matches(options.include, name, relative)) continue;
      if (Matches(options.exclude, name, relative)) continue;
      found.push_back(Utf8FromPath(it->path()));
    }
    std::sort(found.begin(), found.end());
    for (const std::string& path : found) consider(path);
  }
  return articles;
}

// Reads the article at path (a real path) into bytes; the reason it cannot
// be (a message of the catalogue), or null.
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
  return N_("cannot read it");
}

// Why path cannot be rewritten in place (a message of the catalogue); null
// when it can. A file without any write permission bit counts as read-only
// for everyone, the administrator too.
const char* WhyNotWritable(const std::string& path) {
  const platform::FileStatus status = platform::StatusOf(path);
  if (status.kind != platform::FileStatus::Kind::kRegular) return N_("cannot read it");
  if ((status.mode & 0222) == 0 || !platform::MayWrite(path)) return N_("it is read-only");
  const fs::path parent = PathFromUtf8(path).parent_path();
  const std::string folder = parent.empty() ? "." : Utf8FromPath(parent);
  if (!platform::MayWrite(folder)) return N_("its folder is read-only");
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

// Writes bytes as path, whole or not at all; with model given the file
// takes its permissions, owner and group.
bool WriteWhole(const std::string& path, const std::string& bytes, std::string& why,
                const std::string& model = "") {
  OutputFile file;
  if (!file.Open(path, why)) return false;
  if (!model.empty()) file.TakeAttributesOf(model);
  return file.Commit(bytes, why);
}

// A name for the backup of the article at path that names nothing yet:
// path + ".orig", or else ".orig.1", ".orig.2" and so on; empty when none
// of the first hundred is free.
std::string FreeBackupName(const std::string& path) {
  const std::string base = path + ".orig";
  for (int n = 0; n < 100; ++n) {
    const std::string name = n == 0 ? base : base + "." + std::to_string(n);
    // Not even a dangling link: the backup must not be written through one.
    if (platform::StatusOf(name, platform::Links::kDoNotFollow).kind ==
        platform::FileStatus::Kind::kMissing) {
      return name;
    }
  }
  return {};
}

}  // namespace

const LinkOutcome* SiteResult::OutcomeOf(const FoundLink& link) const {
  auto it = byFetchAddress.find(link.address);
  return it == byFetchAddress.end() ? nullptr : &report.links[it->second];
}

SiteResult RunSite(const SiteOptions& options, const Config& config, RunParts parts,
                   SqliteJournal* journal, SiteEvents& events) {
  SiteResult result;
  parts.keys = options.keys;
  const auto knownAddress = [&](const std::string& source) {
    return journal != nullptr ? journal->AddressOf(source) : std::string();
  };
  // Every article is read, and checked for writing, before anything moves.
  TreeFindings findings;
  result.articles = FindArticles(options, findings);
  result.temporariesRemoved = findings.temporariesRemoved;
  std::vector<FoundLink> distinct;
  std::set<std::string> gathered;
  for (SiteArticle& a : result.articles) {
    if (a.state == SiteArticle::State::kSkipped) continue;
    std::string bytes;
    if (const char* why = ReadArticle(a.path, options.maxBytes, bytes)) {
      Skip(a, why);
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
      if (IsOnDomain(link.address, config.domain)) continue;
      LinkOutcome o;
      o.oldAddress = link.written;
      o.fetchAddress = link.address;
      o.newAddress = knownAddress(link.address);
      if (!o.newAddress.empty()) {
        o.state = LinkOutcome::State::kRelinked;
        o.reused = LinkOutcome::Reuse::kAddress;
        ++result.picturesKnown;
      } else {
        ++result.picturesToFetch;
      }
      result.report.links.push_back(std::move(o));
    }
  } else if (journal != nullptr) {
    // The copies the journal knows are asked for first, all together: a
    // removed one is moved again.
    AddressCheck check(config.jobs, std::chrono::seconds(15));
    CheckedJournal checked(*journal, check, [journal](const std::string& address) {
      journal->ForgetAddress(address);
    });
    CountingJournal counts(checked);
    parts.journal = &counts;
    {
      std::vector<std::string> knownAddresses;
      for (const FoundLink& link : distinct) knownAddresses.push_back(knownAddress(link.address));
      check.CheckAll(knownAddresses);
    }
    result.report = RelinkRun(parts, config.domain).RunLinks(distinct, events);
    result.picturesMoved = counts.stored;
    result.bytesStored = counts.storedBytes;
    result.bytesFetched = counts.fetchedBytes;
    result.goneFromStore = checked.GoneCount();
  } else {
    parts.journal = nullptr;
    result.report = RelinkRun(parts, config.domain).RunLinks(distinct, events);
  }
  if (result.report.end == RelinkReport::End::kQuit) {
    result.end = SiteResult::End::kQuit;
    return result;
  }
  if (result.report.end == RelinkReport::End::kNoFolder) {
    result.end = SiteResult::End::kNoFolder;
    return result;
  }
  for (std::size_t i = 0; i < result.report.links.size(); ++i) {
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
    if (!options.dryRun && events.QuitRequested()) {
      // Interrupted: the articles not reached yet stay as they are.
      Skip(a, N_("not written: the run was interrupted"));
      a.interrupted = true;
      ++result.notWritten;
      continue;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    bool toMove = false;
    for (const FoundLink& link : a.links) {
      const LinkOutcome* o = result.OutcomeOf(link);
      if (o == nullptr || IsOnDomain(link.address, config.domain)) continue;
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
    if (const char* unread = ReadArticle(a.path, options.maxBytes, bytes)) {
      Skip(a, unread);
    } else if (a.utf8 && FirstNonUtf8Byte(bytes) != std::string_view::npos) {
      Skip(a, N_("it is no longer UTF-8 text (it was changed during the run)"));
    } else {
      const std::string rewritten = BytesOf(RewriteLinks(TextOf(bytes, a.utf8), pairs), a.utf8);
      if (rewritten == bytes) continue;
      std::string why;
      OutputFile file;
      const std::string backup = options.backup ? FreeBackupName(a.path) : std::string();
      if (options.backup && backup.empty()) {
        Skip(a, N_("no free name for its backup ({1} and the next hundred exist)"),
             {a.path + ".orig"});
      } else if (options.backup && !WriteWhole(backup, bytes, why, a.path)) {
        Skip(a, N_("cannot write {1}: {2}"), {backup, why});
      } else if (!file.Open(a.path, why) || !file.Commit(rewritten, why)) {
        Skip(a, N_("cannot write it: {1}"), {why});
      } else {
        a.state = SiteArticle::State::kChanged;
        a.names = static_cast<int>(file.TargetLinks());
        a.backup = backup;
        ++result.changed;
        continue;
      }
    }
    ++result.skipped;
  }
  return result;
}

}  // namespace pelorin
