#include "session/site_run.h"

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "article/addresses.h"
#include "article/article_links.h"
#include "article/data_address.h"
#include "article/front_matter.h"
#include "base/paths.h"
#include "platform/files.h"
#include "session/checked_journal.h"
#include "session/messages.h"
#include "session/output_file.h"
#include "session/sqlite_journal.h"
#include "session/stores.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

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

// Records in the run of result that the article at path goes from before
// to after with pairs rewritten; true when it may be written (also when
// the run is not recorded: the run then tells that it cannot be undone).
bool RecordArticle(SqliteJournal* journal, SiteResult& result, const std::string& path,
                   const std::string& before, const std::string& after,
                   const std::vector<std::pair<std::string, std::string>>& pairs,
                   const Config& config) {
  if (journal == nullptr || result.run <= 0) return true;
  std::vector<LinkChange> links;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& pair : pairs) {
    if (seen.insert(pair).second) links.push_back(pair);
  }
  bool kept = false;
  if (!journal->RecordArticle(result.run, path, before, after, links, config.undoLimit, kept)) {
    return false;
  }
  if (!kept) ++result.notKept;
  return true;
}

}  // namespace

const LinkOutcome* SiteResult::OutcomeOf(const FoundLink& link) const {
  auto it = byFetchAddress.find(link.address);
  return it == byFetchAddress.end() ? nullptr : &report.links[it->second];
}

SiteResult RunSite(const SiteOptions& options, const Config& config, RunParts parts,
                   SqliteJournal* journal, SiteEvents& events) {
  SiteResult result;
  result.domain = PublicDomain(config);
  const std::string& domain = result.domain;
  parts.hosts = options.hosts;
  // A local picture is known by its bytes only: its file may have changed.
  const auto knownAddress = [&](const std::string& source) {
    return journal != nullptr && !IsLocalAddress(source) && !IsDataAddress(source)
               ? journal->AddressOf(source)
               : std::string();
  };
  // Every article is read, and checked for writing, before anything moves.
  TreeFindings findings;
  for (Article& found : FindArticles(options.tree, !options.dryRun, findings)) {
    SiteArticle& a = result.articles.emplace_back();
    static_cast<Article&>(a) = std::move(found);
  }
  result.temporariesRemoved = findings.temporariesRemoved;
  // Local pictures may lie anywhere under the paths given (and the root).
  std::vector<std::string> givenFolders;
  for (const std::string& given : options.tree.paths) {
    if (platform::StatusOf(given).kind == platform::FileStatus::Kind::kFolder) {
      givenFolders.push_back(given);
    }
  }
  // One listing of the files under them serves every article's embeds.
  const auto vaultFiles = std::make_shared<LocalPictureRules::FileList>();
  std::vector<FoundLink> distinct;
  std::set<std::string> gathered;
  // The address each article says it is published at, by picture address
  // (for the Referer rule "article").
  std::map<std::string, std::string> articleOf;
  for (SiteArticle& a : result.articles) {
    if (a.state == SiteArticle::State::kSkipped) continue;
    std::string bytes;
    if (const char* why = ReadArticle(a.path, options.tree.maxBytes, bytes)) {
      Skip(a, why);
      continue;
    }
    a.utf8 = FirstNonUtf8Byte(bytes) == std::string_view::npos;
    if (const char* why = options.dryRun ? nullptr : WhyNotWritable(a.path)) {
      Skip(a, why);
      continue;
    }
    const std::string text = TextOf(bytes, a.utf8);
    a.reading.kind = ArticleKindOf(a.path);
    if (options.skipCode && a.reading.kind == ArticleKind::kMarkdown) {
      a.reading.scope = LinkScope::kOutsideMarkdownCode;
    }
    a.reading.local = config.local;
    a.reading.dataUris = config.dataUris;
    if (config.local) {
      a.reading.rules = LocalRulesFor(a.path, options.root, givenFolders);
      a.reading.rules.files = vaultFiles;
    }
    a.links = ArticleLinks(text, a.reading);
    // A picture in several articles goes with the first one's address.
    const std::string page = ArticleUrlOf(text);
    for (FoundLink& link : a.links) {
      if (!page.empty()) articleOf.emplace(link.address, page);
      // A data: picture's address goes to the run once; the articles keep
      // only its name.
      if (gathered.insert(link.address).second) distinct.push_back(link);
      link.data.clear();
      link.data.shrink_to_fit();
    }
  }
  events.ArticlesFound(static_cast<int>(result.articles.size()));
  parts.articleOf = std::move(articleOf);

  if (options.dryRun) {
    for (const FoundLink& link : distinct) {
      if (IsOnDomain(link.address, domain) || !options.hosts.Chooses(link.address)) {
        continue;
      }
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
    AddressCheck check(config.jobs, std::chrono::seconds(15), ProxyChoiceOf(config));
    CheckedJournal checked(*journal, check, [journal](const std::string& address) {
      journal->ForgetAddress(address);
    });
    CountingJournal counts(checked);
    parts.journal = &counts;
    result.run = journal->BeginRun(options.command, config.backend, config.bucket);
    {
      std::vector<std::string> knownAddresses;
      for (const FoundLink& link : distinct) {
        if (!options.hosts.Chooses(link.address)) continue;
        knownAddresses.push_back(knownAddress(link.address));
      }
      check.CheckAll(knownAddresses);
    }
    result.report = RelinkRun(parts, domain).RunLinks(distinct, events);
    result.picturesMoved = counts.stored;
    result.bytesStored = counts.storedBytes;
    result.bytesFetched = counts.fetchedBytes;
    result.goneFromStore = checked.GoneCount();
  } else {
    parts.journal = nullptr;
    result.report = RelinkRun(parts, domain).RunLinks(distinct, events);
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
      if (o == nullptr || IsOnDomain(link.address, domain) ||
          o->state == LinkOutcome::State::kSkipped) {
        continue;
      }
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
    if (const char* unread = ReadArticle(a.path, options.tree.maxBytes, bytes)) {
      Skip(a, unread);
    } else if (a.utf8 && FirstNonUtf8Byte(bytes) != std::string_view::npos) {
      Skip(a, N_("it is no longer UTF-8 text (it was changed during the run)"));
    } else {
      const std::string rewritten =
          BytesOf(RewriteArticle(TextOf(bytes, a.utf8), a.reading, pairs), a.utf8);
      if (rewritten == bytes) continue;
      std::string why;
      OutputFile file;
      const std::string backup = options.backup ? FreeBackupName(a.path) : std::string();
      if (options.backup && backup.empty()) {
        Skip(a, N_("no free name for its backup ({1} and the next hundred exist)"),
             {a.path + ".orig"});
      } else if (options.backup && !WriteWhole(backup, bytes, why, a.path)) {
        Skip(a, N_("cannot write {1}: {2}"), {backup, why});
      } else if (!file.Open(a.path, why)) {
        Skip(a, N_("cannot write it: {1}"), {why});
      } else if (!RecordArticle(journal, result, a.path, bytes, rewritten, pairs, config)) {
        Skip(a, N_("it could not be recorded in the journal, so it could not be undone"));
      } else if (!file.Commit(rewritten, why)) {
        if (result.run > 0) journal->DropArticle(result.run, a.path);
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
  if (result.run > 0 && result.notWritten == 0) journal->EndRun(result.run);
  return result;
}

}  // namespace pelorin
