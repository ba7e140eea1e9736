#include "session/undo.h"

#include <map>
#include <set>
#include <utility>

#include "article/article_links.h"
#include "article/links.h"
#include "session/messages.h"
#include "session/output_file.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

// bytes with every link the run wrote (links: before, after) turned back
// to what it was before. A local picture's link is not turned back: what
// the article wrote before (a relative path, an embed) is not known.
std::string TurnBack(const std::string& bytes, const std::vector<LinkChange>& links) {
  const bool utf8 = FirstNonUtf8Byte(bytes) == std::string_view::npos;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const LinkChange& link : links) {
    if (!IsLocalAddress(link.first)) pairs.emplace_back(link.second, link.first);
  }
  return BytesOf(RewriteLinks(TextOf(bytes, utf8), pairs), utf8);
}

// How often the addresses in gone occur in bytes.
int Occurrences(const std::string& bytes, const std::vector<std::string>& gone) {
  int count = 0;
  for (const std::string& address : gone) {
    if (address.empty()) continue;
    for (std::size_t at = bytes.find(address); at != std::string::npos;
         at = bytes.find(address, at + address.size())) {
      ++count;
    }
  }
  return count;
}

// Whether run is in effect: not undone, or every undo of it undone in turn.
bool InEffect(std::int64_t run, const std::multimap<std::int64_t, std::int64_t>& undoneBy,
              int depth = 0) {
  if (depth > 1000) return true;
  const auto [from, to] = undoneBy.equal_range(run);
  for (auto it = from; it != to; ++it) {
    if (InEffect(it->second, undoneBy, depth + 1)) return false;
  }
  return true;
}

// The run that started the chain of undos run belongs to (run itself when
// it is no undo).
std::int64_t FirstOf(std::int64_t run, const std::map<std::int64_t, std::int64_t>& undoes) {
  for (int depth = 0; depth < 1000; ++depth) {
    const auto it = undoes.find(run);
    if (it == undoes.end() || it->second == 0) break;
    run = it->second;
  }
  return run;
}

}  // namespace

UndoResult UndoRun(SqliteJournal& journal, const UndoOptions& options, ObjectStore* store) {
  UndoResult result;
  const std::vector<RunRecord> runs = journal.Runs();
  if (options.run == 0) {
    if (runs.empty()) return result;
    result.undone = runs.back();
  } else {
    std::optional<RunRecord> found = journal.FindRun(options.run);
    if (!found) return result;
    result.undone = *found;
    if (!found->ofScope) {
      result.end = UndoResult::End::kOtherScope;
      return result;
    }
  }
  const RunRecord& undone = result.undone;
  if (!options.dryRun) {
    result.run = journal.BeginRun(options.command, options.backend, options.bucket, undone.id);
    if (result.run == 0) {
      result.end = UndoResult::End::kNotRecorded;
      return result;
    }
  }
  result.end = UndoResult::End::kDone;
  // The objects an undone undo removed: restored texts may link them.
  const std::vector<std::string> removed =
      undone.undoes != 0 ? journal.RemovedBy(undone.id) : std::vector<std::string>();

  // Addresses the run wrote that its articles still link after the undo.
  std::set<std::string> stillLinked;
  for (const RunArticle& ra : journal.ArticlesOf(undone.id)) {
    UndoArticle& a = result.articles.emplace_back();
    a.path = ra.path;
    std::string bytes;
    // What the article holds when the undo is done; null when unknown.
    const std::string* left = nullptr;
    std::string target;
    if (const char* unread = ReadArticle(ra.path, options.maxBytes, bytes)) {
      a.why = Tr(unread);
    } else {
      left = &bytes;
      const std::string now = ContentHash(bytes);
      if (now == ra.before) {
        a.state = UndoArticle::State::kAlreadyBefore;
      } else if (now == ra.after) {
        if (std::optional<std::string> kept = journal.KeptBytes(undone.id, ra.path)) {
          target = std::move(*kept);
          a.state = UndoArticle::State::kRestored;
        } else {
          target = TurnBack(bytes, ra.links);
          a.state = ContentHash(target) == ra.before ? UndoArticle::State::kRestored
                                                     : UndoArticle::State::kLinksBack;
        }
      } else if (options.force) {
        target = TurnBack(bytes, ra.links);
        a.state = target == bytes ? UndoArticle::State::kLeftAlone : UndoArticle::State::kForced;
      } else {
        a.state = UndoArticle::State::kLeftAlone;
      }
      const bool writes = a.state == UndoArticle::State::kRestored ||
                          a.state == UndoArticle::State::kLinksBack ||
                          a.state == UndoArticle::State::kForced;
      if (writes) {
        a.linksToRemoved = Occurrences(target, removed);
        left = &target;
      }
      if (writes && !options.dryRun) {
        std::vector<LinkChange> back;
        for (const LinkChange& link : ra.links) {
          if (!IsLocalAddress(link.first)) back.emplace_back(link.second, link.first);
        }
        OutputFile file;
        std::string why;
        bool kept = false;
        if (!file.Open(ra.path, why)) {
          a.state = UndoArticle::State::kFailed;
          a.why = why;
        } else if (!journal.RecordArticle(result.run, ra.path, bytes, target, back,
                                          options.undoLimit, kept)) {
          a.state = UndoArticle::State::kFailed;
          a.why = Tr("it could not be recorded in the journal, so it could not be undone");
        } else if (!file.Commit(target, why)) {
          journal.DropArticle(result.run, ra.path);
          a.state = UndoArticle::State::kFailed;
          a.why = why;
        }
        if (a.state == UndoArticle::State::kFailed) left = &bytes;
      }
    }
    // An address the run wrote that the article still holds (left alone, a
    // local picture's link, or in its text before already) is in use.
    const std::string text = left != nullptr
                                 ? TextOf(*left, FirstNonUtf8Byte(*left) == std::string_view::npos)
                                 : std::string();
    for (const LinkChange& link : ra.links) {
      if (left == nullptr || text.find(link.second) != std::string::npos) {
        stillLinked.insert(link.second);
      }
    }
  }

  if (options.deleteObjects) {
    std::multimap<std::int64_t, std::int64_t> undoneBy;
    std::map<std::int64_t, std::int64_t> undoes;
    for (const RunRecord& r : runs) {
      undoes[r.id] = r.undoes;
      if (r.undoes != 0) undoneBy.emplace(r.undoes, r.id);
    }
    // The runs of this chain (the run, its undos, their undos) wrote the
    // articles this undo has just dealt with: stillLinked says which of
    // those still link what.
    const std::int64_t first = FirstOf(undone.id, undoes);
    const std::vector<JournalEntry> pictures = journal.PicturesOf(undone.id);
    std::map<std::string, std::set<std::string>> sourcesOf;  // by public address
    for (const JournalEntry& e : pictures) sourcesOf[e.publicAddress].insert(e.source);
    std::set<std::string> seen;
    for (const JournalEntry& e : pictures) {
      if (e.key.empty() || !seen.insert(e.key).second) continue;
      UndoObject& o = result.objects.emplace_back();
      o.key = e.key;
      o.publicAddress = e.publicAddress;
      bool used = stillLinked.count(e.publicAddress) > 0;
      for (const std::int64_t other : journal.RunsLinking(e.publicAddress)) {
        if (used) break;
        used = other != result.run && FirstOf(other, undoes) != first && InEffect(other, undoneBy);
      }
      for (const std::string& source : journal.SourcesAt(e.publicAddress)) {
        if (used) break;
        used = sourcesOf[e.publicAddress].count(source) == 0;
      }
      if (used) continue;  // kInUse
      if (options.dryRun) {
        o.state = UndoObject::State::kRemoved;
        continue;
      }
      const Result gone = store != nullptr ? store->Remove(e.key) : Result::Ok();
      if (!gone.ok() && gone.code != ResultCode::kNotFound) {
        o.state = UndoObject::State::kFailed;
        o.why = ResultText(gone);
        continue;
      }
      o.state = UndoObject::State::kRemoved;
      journal.Forget(e.key);
      journal.ForgetAddress(e.publicAddress);
      journal.RecordRemoved(result.run, e.key, e.publicAddress);
    }
  }
  if (result.run > 0) journal.EndRun(result.run);
  return result;
}

}  // namespace pelorin
