#include "run/relink.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "article/addresses.h"
#include "article/article_links.h"
#include "article/data_address.h"
#include "article/links.h"
#include "base/strings.h"
#include "platform/files.h"
#include "run/key_pattern.h"
#include "run/picture_kind.h"
#include "run/transfer_engine.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

// The largest local picture read: as large as a download may be.
constexpr std::int64_t kMaxLocalPictureBytes = std::int64_t{50} << 20;

// How often one picture may move on to another name when the bucket
// already holds its name.
constexpr int kMaxRenames = 20;

// Why a download cannot be used (LinkOutcome::Why::kNone when it can); sets
// link's status and detail.
LinkOutcome::Why DownloadFault(const FetchResult& f, LinkOutcome& link) {
  using Why = LinkOutcome::Why;
  const Result& r = f.result;
  if (r.transportError == platform::TransportError::kTooLarge) return Why::kOverCap;
  if (r.code == ResultCode::kLocalFile) {
    link.detail = r.message;
    return Why::kUnreadable;
  }
  if (r.code == ResultCode::kInvalidInput) {
    link.detail = r.message;
    return Why::kBadData;
  }
  if (r.code == ResultCode::kTransport) {
    link.detail = r.message;
    return Why::kNoResponse;
  }
  if (r.status < 200 || r.status > 299) {
    link.status = r.status;
    return Why::kHttpStatus;
  }
  if (f.body.empty()) return Why::kEmptyBody;
  if (!LooksLikePicture(f.body)) return Why::kNotPicture;
  return Why::kNone;
}

// Why an upload failed, into link's status and detail: the service's status
// and message when a reply came, the reason otherwise (no reply, a file that
// cannot be read).
void UploadFault(const Result& r, LinkOutcome& link) {
  const bool replied = r.code != ResultCode::kTransport && r.code != ResultCode::kLocalFile;
  link.status = replied ? r.status : 0;
  // A reply without words of its own says no more than its status.
  link.detail = replied && r.reply.empty() ? std::string() : r.message;
}

void Keep(LinkOutcome& link, LinkOutcome::Why why) {
  link.state = LinkOutcome::State::kKept;
  link.why = why;
}

// What an upload carries besides its key: the content hash (empty when
// neither the journal nor content keys need it) and the size of the bytes.
struct UploadedPicture {
  std::string hash;
  size_t size = 0;
};

}  // namespace

struct RelinkRun::State {
  std::vector<LinkOutcome> links;
  // Indexes into links of the links this run moves, in link order: the first
  // occurrence of each distinct address.
  std::vector<size_t> toMove;
  // For every later occurrence of an address to move: its index and the
  // index of the first occurrence, whose outcome it shares.
  std::vector<std::pair<size_t, size_t>> repeats;
  // The data: address of each picture the text holds itself, by index into
  // links, until it is decoded.
  std::map<size_t, std::string> data;
  // The name of each picture written, by index into links.
  std::map<size_t, std::string> names;
  // Stems of names the store already holds: never claimed again in this
  // run, whatever the extension.
  std::set<std::string> takenInStore;
  // The sniffed extension of each picture downloaded, by index into links.
  std::map<size_t, std::string> extensions;
  // Under a pattern: the run's start (24-hour clock), each picture's key as
  // the pattern gives it, the fresh names tried for it ("_n", 1 for the
  // key itself) and every key the run took.
  std::string runTime;
  std::map<size_t, std::string> patternKeys;
  std::map<size_t, int> freshNumbers;
  std::set<std::string> chosenKeys;
  bool quit = false;
};

// Each picture is downloaded as the engine allows, judged and written to the
// folder, then uploaded as soon as it is in; the run's state lives here, and
// every routine the engine calls back finds it through this object, never
// through references into a finished call.
class RelinkRun::Transfers {
 public:
  Transfers(RelinkRun& owner, State& run, RunEvents& events)
      : owner_(owner),
        run_(run),
        events_(events),
        engine_(owner.parts_.engine),
        byContent_(owner.parts_.keys.form() == KeyPattern::Form::kContent),
        byPattern_(owner.parts_.keys.form() == KeyPattern::Form::kPattern),
        count_(static_cast<int>(run.toMove.size())) {}

  // Queues every download, runs the engine until all is over (or the user
  // quits) and drops the claims of downloads that never ended.
  void Run() {
    for (size_t index : run_.toMove) QueueDownload(index);
    if (count_ == 0) events_.DownloadsDone();
    if (!engine_.Run()) run_.quit = true;
    for (const auto& [index, name] : claims_) {
      if (!name.empty()) owner_.parts_.folder.Remove(name);
    }
  }

 private:
  bool Quitting() {
    if (!run_.quit && events_.QuitRequested()) {
      run_.quit = true;
      engine_.Stop();
    }
    return run_.quit;
  }

  // Queues the download of links[index] (a local picture is read at once);
  // fallback: the second try, with the picture's own site as Referer, which
  // keeps the name claimed for the first.
  void QueueDownload(size_t index, bool fallback = false) {
    if (IsLocalAddress(run_.links[index].fetchAddress)) {
      ReadLocal(index);
      return;
    }
    if (run_.data.count(index) != 0) {
      ReadData(index);
      return;
    }
    LinkOutcome& link = run_.links[index];
    const RunParts& parts = owner_.parts_;
    platform::DownloadOptions options;
    if (!parts.userAgent.empty()) options.userAgent = parts.userAgent;
    if (fallback) {
      link.referer = OriginOf(link.fetchAddress);
      link.refererFallback = true;
    } else if (const RefererRules::Rule* rule = parts.referers.Find(link.fetchAddress)) {
      const auto article = parts.articleOf.find(link.fetchAddress);
      link.referer =
          RefererOf(*rule, link.fetchAddress,
                    article != parts.articleOf.end() ? article->second : parts.articleUrl);
    }
    options.referer = link.referer;
    std::function<void()> starting;
    // The name is claimed as the download starts, so that no other run
    // sharing the folder can take it meanwhile.
    if (!fallback) starting = [this, index] { claims_[index] = owner_.ClaimPictureName(run_); };
    engine_.Download(
        AddressToUrl(link.fetchAddress),
        [this, index](FetchResult fetched, int attempts) {
          Downloaded(index, std::move(fetched), attempts);
        },
        std::move(starting), options);
  }

  // Whether a download's 403 is worth one more try with the picture's own
  // site as Referer: no rule chose the Referer, and it was not tried yet.
  bool TryWithOrigin(const LinkOutcome& link, const FetchResult& fetched) const {
    return fetched.result.ok() && fetched.result.status == 403 && !link.refererFallback &&
           owner_.parts_.referers.Find(link.fetchAddress) == nullptr &&
           !OriginOf(link.fetchAddress).empty();
  }

  // A local picture is read at once and goes on as a download that came.
  void ReadLocal(size_t index) {
    claims_[index] = owner_.ClaimPictureName(run_);
    FetchResult fetched;
    int error = 0;
    const std::string path = LocalPath(run_.links[index].fetchAddress);
    switch (platform::ReadRegularFile(path, kMaxLocalPictureBytes, fetched.body, error)) {
      case platform::ReadState::kRead:
        fetched.result.status = 200;
        break;
      case platform::ReadState::kTooLarge:
        fetched.result = Result::Fail(ResultCode::kTransport, "");
        fetched.result.transportError = platform::TransportError::kTooLarge;
        break;
      case platform::ReadState::kNotRegular:
        fetched.result = Result::Fail(ResultCode::kLocalFile, "not a regular file");
        break;
      case platform::ReadState::kFailed:
        fetched.result = Result::Fail(ResultCode::kLocalFile, std::strerror(error));
        break;
    }
    Downloaded(index, std::move(fetched), 1);
  }

  // A picture the text holds itself is decoded at once and goes on as a
  // download that came; its address is let go.
  void ReadData(size_t index) {
    claims_[index] = owner_.ClaimPictureName(run_);
    FetchResult fetched;
    {
      const auto at = run_.data.find(index);
      DataContent content = DecodeDataAddress(at->second);
      run_.data.erase(at);
      if (!content.ok) {
        fetched.result = Result::Fail(ResultCode::kInvalidInput, content.why);
      } else if (content.bytes.size() > static_cast<std::size_t>(kMaxLocalPictureBytes)) {
        fetched.result = Result::Fail(ResultCode::kTransport, "");
        fetched.result.transportError = platform::TransportError::kTooLarge;
      } else {
        fetched.result.status = 200;
        fetched.body = std::move(content.bytes);
      }
    }
    Downloaded(index, std::move(fetched), 1);
  }

  void Downloaded(size_t index, FetchResult fetched, int attempts) {
    LinkOutcome& link = run_.links[index];
    link.attempts += attempts;
    if (TryWithOrigin(link, fetched) && !Quitting()) {
      QueueDownload(index, true);
      return;
    }
    const std::string name = claims_[index];
    claims_.erase(index);
    if (Quitting()) {
      if (!name.empty()) owner_.parts_.folder.Remove(name);
      return;
    }
    owner_.KeepDownload(run_, index, name, fetched);
    events_.Downloaded(++downloaded_, count_, link);
    if (downloaded_ == count_) events_.DownloadsDone();
    if (link.state == LinkOutcome::State::kKept || Quitting()) return;
    const std::string& bytes = fetched.body;
    UploadedPicture picture{"", bytes.size()};
    run_.extensions[index] = PictureExtension(bytes);
    if (byPattern_) {
      run_.patternKeys[index] =
          owner_.parts_.keys.Expand(KeyFields{run_.runTime, link.fetchAddress, bytes});
    }
    // Under a pattern too: the same bytes under two addresses are one
    // picture, not a key taken twice.
    if (owner_.parts_.journal != nullptr || byContent_ || byPattern_) {
      picture.hash = ContentHash(bytes);
    }
    // The same bytes stored already: the link points at that copy.
    if (owner_.ReuseKnownContent(link, picture.hash, picture.size)) {
      events_.Uploaded(link);
      return;
    }
    // The same bytes on their way up for another link: this one waits and
    // shares that copy.
    if (!picture.hash.empty()) {
      auto [uploading, first] = sameBytes_.try_emplace(picture.hash);
      if (!first) {
        uploading->second.push_back(index);
        return;
      }
    }
    QueueUpload(index, owner_.NextKey(run_, index, picture.hash), picture, 0);
  }

  // Uploads the picture of links[index] (its file in the folder) under key,
  // its name or its content key. The file is read when the upload starts,
  // so only uploads under way hold their pictures.
  void QueueUpload(size_t index, const std::string& key, const UploadedPicture& picture,
                   int renames) {
    PictureFolder& folder = owner_.parts_.folder;
    engine_.Upload(
        key,
        [&folder, name = run_.names[index]](std::string& bytes) {
          return folder.Read(name, bytes);
        },
        [this, index, key, picture, renames](Result stored, int attempts) {
          Uploaded(index, key, picture, renames, std::move(stored), attempts);
        });
  }

  void Uploaded(size_t index, const std::string& key, const UploadedPicture& picture, int renames,
                Result stored, int attempts) {
    LinkOutcome& link = run_.links[index];
    link.attempts += attempts - 1;
    // Recorded before anything else can stop the run.
    if (stored.ok()) owner_.RecordStored(link, key, picture.hash, picture.size);
    if (Quitting()) return;
    // An object of an earlier run may hold the name: the picture moves on to
    // the next free name.
    if (!byContent_ && stored.code == ResultCode::kKeyExists && renames + 1 < kMaxRenames &&
        (byPattern_ || owner_.MoveToNextName(run_, index))) {
      QueueUpload(index, owner_.NextKey(run_, index, picture.hash), picture, renames + 1);
      return;
    }
    owner_.Settle(link, stored, key);
    events_.Uploaded(link);
    ShareWithWaiting(link, key, picture);
  }

  // The upload of picture's bytes is over (link tells how): the links
  // waiting for it share its copy, or, when it failed, the first of them
  // tries an upload of its own and the others wait for that one.
  void ShareWithWaiting(const LinkOutcome& link, const std::string& key,
                        const UploadedPicture& picture) {
    auto waiting = sameBytes_.find(picture.hash);
    if (picture.hash.empty() || waiting == sameBytes_.end()) return;
    std::vector<size_t> others = std::move(waiting->second);
    sameBytes_.erase(waiting);
    for (size_t k = 0; k < others.size(); ++k) {
      LinkOutcome& other = run_.links[others[k]];
      if (link.state != LinkOutcome::State::kRelinked) {
        sameBytes_[picture.hash].assign(others.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                        others.end());
        QueueUpload(others[k], byContent_ ? key : owner_.NextKey(run_, others[k], picture.hash),
                    picture, 0);
        return;
      }
      other.state = LinkOutcome::State::kRelinked;
      other.newAddress = link.newAddress;
      other.reused = LinkOutcome::Reuse::kContent;
      if (owner_.parts_.journal != nullptr) {
        owner_.parts_.journal->Record({other.fetchAddress, other.newAddress, picture.hash,
                                       static_cast<std::int64_t>(picture.size), "",
                                       owner_.parts_.clock.TimeStamp()});
      }
      events_.Uploaded(other);
    }
  }

  RelinkRun& owner_;
  State& run_;
  RunEvents& events_;
  TransferEngine& engine_;
  const bool byContent_;
  const bool byPattern_;
  const int count_;
  int downloaded_ = 0;
  // Names claimed for downloads that are not over: dropped if the run ends
  // first.
  std::map<size_t, std::string> claims_;
  // Links whose bytes are being uploaded for another link already, by hash:
  // they wait for that upload and share its copy, so the same bytes under
  // several addresses are stored once also when their downloads end
  // together.
  std::map<std::string, std::vector<size_t>> sameBytes_;
};

RelinkRun::RelinkRun(RunParts parts, std::string domain)
    : parts_(parts), domain_(std::move(domain)) {}

RelinkReport RelinkRun::Run(const std::string& text, RunEvents& events) {
  RelinkReport report = RunLinks(CollectLinks(text), events);
  report.text = report.relinked > 0 ? RewriteText(text, report) : text;
  return report;
}

RelinkReport RelinkRun::RunLinks(std::vector<FoundLink> found, RunEvents& events) {
  State run;
  // Each run names its pictures afresh, from the bare time stamp on.
  claimStamp_.clear();
  std::map<std::string, size_t> firstOf;
  for (FoundLink& each : found) {
    LinkOutcome link;
    link.oldAddress = std::move(each.written);
    link.fetchAddress = std::move(each.address);
    if (IsOnDomain(link.fetchAddress, domain_)) {
      link.state = LinkOutcome::State::kAlreadyHosted;
    } else if (!parts_.hosts.Chooses(link.fetchAddress)) {
      link.state = LinkOutcome::State::kSkipped;
    } else if (auto first = firstOf.find(link.oldAddress); first != firstOf.end()) {
      run.repeats.emplace_back(run.links.size(), first->second);
    } else {
      firstOf.emplace(link.oldAddress, run.links.size());
      if (!each.data.empty()) run.data.emplace(run.links.size(), std::move(each.data));
      run.toMove.push_back(run.links.size());
    }
    run.links.push_back(std::move(link));
  }

  // Addresses the journal knows are relinked to their copies, not moved.
  if (parts_.journal != nullptr) {
    std::erase_if(run.toMove, [&](size_t index) {
      LinkOutcome& link = run.links[index];
      if (IsLocalAddress(link.fetchAddress) || run.data.count(index) != 0) return false;
      std::string known = parts_.journal->AddressOf(link.fetchAddress);
      if (known.empty()) return false;
      link.state = LinkOutcome::State::kRelinked;
      link.newAddress = std::move(known);
      link.reused = LinkOutcome::Reuse::kAddress;
      return true;
    });
  }

  RelinkReport report;
  // Held until the run ends, so that no other run trashes this run's files.
  const std::unique_ptr<FolderHold> hold = parts_.folder.Prepare();
  if (!hold && !run.toMove.empty()) {
    report.end = RelinkReport::End::kNoFolder;
    report.folder = parts_.folder.PathOf("");
    report.links = std::move(run.links);
    return report;
  }

  if (parts_.keys.form() == KeyPattern::Form::kPattern) run.runTime = parts_.clock.TimeStamp24();
  events.LinksFound(static_cast<int>(run.toMove.size()));
  Transfers(*this, run, events).Run();

  // Every occurrence of an address shares what became of its first one.
  for (const auto& [repeat, first] : run.repeats) {
    const LinkOutcome& original = run.links[first];
    LinkOutcome& link = run.links[repeat];
    link.state = original.state;
    link.newAddress = original.newAddress;
    link.file = original.file;
    link.why = original.why;
    link.status = original.status;
    link.detail = original.detail;
    link.attempts = original.attempts;
    link.bytes = original.bytes;
    link.reused = original.reused;
    link.referer = original.referer;
    link.refererFallback = original.refererFallback;
  }

  if (run.quit) report.end = RelinkReport::End::kQuit;
  report.links = std::move(run.links);
  for (const LinkOutcome& l : report.links) {
    if (l.state == LinkOutcome::State::kRelinked) ++report.relinked;
    if (l.state == LinkOutcome::State::kKept) ++report.kept;
  }
  return report;
}

std::string RelinkRun::ClaimPictureName(const State& run) {
  const std::string stamp = parts_.clock.TimeStamp();
  if (stamp != claimStamp_) {
    claimStamp_ = stamp;
    claimNext_ = 1;
  }
  for (int& n = claimNext_;; ++n) {
    const std::string name = n == 1 ? stamp + ".png" : stamp + "_" + std::to_string(n) + ".png";
    const FileClaim claim =
        run.takenInStore.count(KeyStem(name)) != 0 ? FileClaim::kTaken : parts_.folder.Claim(name);
    switch (claim) {
      case FileClaim::kClaimed:
        ++n;
        return name;
      case FileClaim::kFailed:
        return "";
      case FileClaim::kTaken:
        break;
    }
  }
}

void RelinkRun::NoteNamesTakenInStore(State& run) {
  ListRequest request;
  request.prefix = parts_.clock.TimeStamp();
  // A second holds few pictures; a few pages are plenty.
  for (int page = 0; page < 10; ++page) {
    ListPage listed;
    if (!parts_.store.List(request, listed).ok()) return;
    for (const std::string& key : listed.keys) run.takenInStore.insert(KeyStem(key));
    if (listed.nextMarker.empty() || listed.nextMarker == request.marker) return;
    request.marker = listed.nextMarker;
  }
}

void RelinkRun::KeepDownload(State& run, size_t index, const std::string& name,
                             const FetchResult& fetched) {
  PictureFolder& folder = parts_.folder;
  LinkOutcome& link = run.links[index];
  link.bytes = fetched.body.size();
  LinkOutcome::Why why = DownloadFault(fetched, link);
  if (why == LinkOutcome::Why::kNone && (name.empty() || !folder.Write(name, fetched.body).ok())) {
    why = LinkOutcome::Why::kCannotWrite;
    link.detail = folder.PathOf(name);
  }
  if (why == LinkOutcome::Why::kNone) {
    link.file = folder.PathOf(name);
    run.names[index] = name;
  } else {
    if (!name.empty()) folder.Remove(name);
    Keep(link, why);
  }
}

bool RelinkRun::MoveToNextName(State& run, size_t index) {
  PictureFolder& folder = parts_.folder;
  std::string& name = run.names[index];
  run.takenInStore.insert(KeyStem(name));
  // Runs that went before in the same second may hold many more names than
  // a run can try one by one.
  NoteNamesTakenInStore(run);
  // The new name is claimed first, then the picture moves onto the claim.
  const std::string renamed = ClaimPictureName(run);
  if (renamed.empty()) return false;
  if (!folder.Rename(name, renamed)) {
    folder.Remove(renamed);
    return false;
  }
  name = renamed;
  run.links[index].file = folder.PathOf(name);
  return true;
}

std::string RelinkRun::NextKey(State& run, size_t index, const std::string& hash) {
  const std::string& extension = run.extensions[index];
  switch (parts_.keys.form()) {
    case KeyPattern::Form::kContent:
      return hash + extension;
    case KeyPattern::Form::kTime:
      return KeyStem(run.names[index]) + extension;
    case KeyPattern::Form::kPattern:
      break;
  }
  const std::string& base = run.patternKeys[index];
  int& n = run.freshNumbers[index];
  std::string key;
  do {
    ++n;
    key = n == 1 ? base : FreshName(base, n);
  } while (!run.chosenKeys.insert(key).second);
  return key;
}

void RelinkRun::Settle(LinkOutcome& link, const Result& stored, const std::string& name) {
  if (stored.ok()) {
    link.state = LinkOutcome::State::kRelinked;
    link.newAddress = parts_.store.PublicAddress(name);
  } else {
    UploadFault(stored, link);
    Keep(link, LinkOutcome::Why::kUploadFailed);
  }
}

bool RelinkRun::ReuseKnownContent(LinkOutcome& link, const std::string& hash, size_t size) {
  if (parts_.journal == nullptr) return false;
  std::string known = parts_.journal->AddressOfContent(hash);
  if (known.empty()) return false;
  link.state = LinkOutcome::State::kRelinked;
  link.newAddress = std::move(known);
  link.reused = LinkOutcome::Reuse::kContent;
  parts_.journal->Record({link.fetchAddress, link.newAddress, hash, static_cast<std::int64_t>(size),
                          "", parts_.clock.TimeStamp()});
  return true;
}

void RelinkRun::RecordStored(const LinkOutcome& link, const std::string& key,
                             const std::string& hash, size_t size) {
  if (parts_.journal == nullptr) return;
  parts_.journal->Record({link.fetchAddress, parts_.store.PublicAddress(key), hash,
                          static_cast<std::int64_t>(size), key, parts_.clock.TimeStamp()});
}

std::vector<std::pair<std::string, std::string>> RelinkedPairs(const RelinkReport& report) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const LinkOutcome& link : report.links) {
    if (link.state == LinkOutcome::State::kRelinked) {
      pairs.emplace_back(link.oldAddress, link.newAddress);
    }
  }
  return pairs;
}

std::string RewriteText(const std::string& text, const RelinkReport& report) {
  return RewriteLinks(text, RelinkedPairs(report));
}

}  // namespace pelorin
