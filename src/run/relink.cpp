#include "run/relink.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "article/addresses.h"
#include "article/links.h"
#include "base/strings.h"
#include "run/picture_kind.h"
#include "run/transfer_engine.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

// How often one picture may move on to another name when the bucket
// already holds its name.
constexpr int kMaxRenames = 20;

// Why a download cannot be used (LinkOutcome::Why::kNone when it can); sets
// link's status and detail.
LinkOutcome::Why DownloadFault(const FetchResult& f, LinkOutcome& link) {
  using Why = LinkOutcome::Why;
  const Result& r = f.result;
  if (r.transportError == platform::TransportError::kTooLarge) return Why::kOverCap;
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

}  // namespace

struct RelinkRun::State {
  std::vector<LinkOutcome> links;
  // Indexes into links of the links this run moves, in link order: the first
  // occurrence of each distinct address.
  std::vector<size_t> toMove;
  // For every later occurrence of an address to move: its index and the
  // index of the first occurrence, whose outcome it shares.
  std::vector<std::pair<size_t, size_t>> repeats;
  // The name of each picture written, by index into links.
  std::map<size_t, std::string> names;
  // Names the store already holds: never claimed again in this run.
  std::set<std::string> takenInStore;
  bool quit = false;
};

RelinkRun::RelinkRun(RunParts parts, std::string domain, std::chrono::milliseconds pace)
    : parts_(parts), domain_(std::move(domain)), pace_(pace) {}

RelinkReport RelinkRun::Run(const std::string& text, RunEvents& events) {
  RelinkReport report = RunLinks(CollectLinks(text), events);
  report.text = report.relinked > 0 ? RewriteText(text, report) : text;
  return report;
}

RelinkReport RelinkRun::RunLinks(std::vector<FoundLink> found, RunEvents& events) {
  State run;
  std::map<std::string, size_t> firstOf;
  for (FoundLink& each : found) {
    LinkOutcome link;
    link.oldAddress = std::move(each.written);
    link.fetchAddress = std::move(each.address);
    if (IsOnDomain(link.fetchAddress, domain_)) {
      link.state = LinkOutcome::State::kAlreadyHosted;
    } else if (auto first = firstOf.find(link.oldAddress); first != firstOf.end()) {
      run.repeats.emplace_back(run.links.size(), first->second);
    } else {
      firstOf.emplace(link.oldAddress, run.links.size());
      run.toMove.push_back(run.links.size());
    }
    run.links.push_back(std::move(link));
  }

  // Addresses the journal knows are relinked to their copies, not moved.
  if (parts_.journal != nullptr) {
    std::erase_if(run.toMove, [&](size_t index) {
      LinkOutcome& link = run.links[index];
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

  events.LinksFound(static_cast<int>(run.toMove.size()));
  if (parts_.engine != nullptr) {
    TransferPictures(run, events);
  } else {
    DownloadPictures(run, events);
    if (!run.quit) UploadPictures(run, events);
  }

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
  std::string name = stamp + ".png";
  for (int n = 2;; ++n) {
    const FileClaim claim =
        run.takenInStore.count(name) != 0 ? FileClaim::kTaken : parts_.folder.Claim(name);
    switch (claim) {
      case FileClaim::kClaimed:
        return name;
      case FileClaim::kFailed:
        return "";
      case FileClaim::kTaken:
        break;
    }
    name = stamp + "_" + std::to_string(n) + ".png";
  }
}

void RelinkRun::NoteNamesTakenInStore(State& run) {
  ListRequest request;
  request.prefix = parts_.clock.TimeStamp();
  // A second holds few pictures; a few pages are plenty.
  for (int page = 0; page < 10; ++page) {
    ListPage listed;
    if (!parts_.store.List(request, listed).ok()) return;
    run.takenInStore.insert(listed.keys.begin(), listed.keys.end());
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
  run.takenInStore.insert(name);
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

void RelinkRun::TransferPictures(State& run, RunEvents& events) {
  TransferEngine& engine = *parts_.engine;
  PictureFolder& folder = parts_.folder;
  const int count = static_cast<int>(run.toMove.size());
  int downloaded = 0;
  // Names claimed for downloads that are not over: dropped if the run ends
  // first.
  std::map<size_t, std::string> claims;
  const auto quitting = [&] {
    if (!run.quit && events.QuitRequested()) {
      run.quit = true;
      engine.Stop();
    }
    return run.quit;
  };

  // Uploads the picture of links[index] (its file in the folder, named in
  // names; hash and size of its bytes) under key, its name or its content
  // key. The file is read when the upload starts, so only uploads under way
  // hold their pictures. An object of an earlier run may hold the name, and
  // the picture then moves on to the next free name (renames so far).
  const bool byContent = parts_.keys == KeyNaming::kContent;
  // Links whose bytes are being uploaded for another link already, by hash:
  // they wait for that upload and share its copy, so the same bytes under
  // several addresses are stored once also when their downloads end
  // together.
  std::map<std::string, std::vector<size_t>> sameBytes;
  std::function<void(size_t, std::string, std::string, size_t, int)> upload;
  // The upload of hash's bytes is over (link tells how): the links waiting
  // for it share its copy, or, when it failed, the first of them tries an
  // upload of its own and the others wait for that one.
  const auto release = [&](const LinkOutcome& link, const std::string& key, const std::string& hash,
                           size_t size) {
    auto waiting = sameBytes.find(hash);
    if (hash.empty() || waiting == sameBytes.end()) return;
    std::vector<size_t> others = std::move(waiting->second);
    sameBytes.erase(waiting);
    for (size_t k = 0; k < others.size(); ++k) {
      LinkOutcome& other = run.links[others[k]];
      if (link.state != LinkOutcome::State::kRelinked) {
        sameBytes[hash].assign(others.begin() + static_cast<std::ptrdiff_t>(k) + 1, others.end());
        upload(others[k], byContent ? key : run.names[others[k]], hash, size, 0);
        return;
      }
      other.state = LinkOutcome::State::kRelinked;
      other.newAddress = link.newAddress;
      other.reused = LinkOutcome::Reuse::kContent;
      if (parts_.journal != nullptr) {
        parts_.journal->Record({other.fetchAddress, other.newAddress, hash,
                                static_cast<std::int64_t>(size), "", parts_.clock.TimeStamp()});
      }
      events.Uploaded(other);
    }
  };
  upload = [&](size_t index, std::string key, std::string hash, size_t size, int renames) {
    const auto read = [&folder, name = run.names[index]](std::string& bytes) {
      return folder.Read(name, bytes);
    };
    engine.Upload(key, read, [&, index, key, hash, size, renames](Result stored, int attempts) {
      LinkOutcome& link = run.links[index];
      link.attempts += attempts - 1;
      // Recorded before anything else can stop the run.
      if (stored.ok()) RecordStored(link, key, hash, size);
      if (quitting()) return;
      if (!byContent && stored.code == ResultCode::kKeyExists && renames + 1 < kMaxRenames &&
          MoveToNextName(run, index)) {
        upload(index, run.names[index], hash, size, renames + 1);
        return;
      }
      Settle(link, stored, key);
      events.Uploaded(link);
      release(link, key, hash, size);
    });
  };

  for (size_t index : run.toMove) {
    engine.Download(
        AddressToUrl(run.links[index].fetchAddress),
        [&, index](FetchResult fetched, int attempts) {
          LinkOutcome& link = run.links[index];
          link.attempts = attempts;
          const std::string name = claims[index];
          claims.erase(index);
          if (quitting()) {
            if (!name.empty()) folder.Remove(name);
            return;
          }
          KeepDownload(run, index, name, fetched);
          events.Downloaded(++downloaded, count, link);
          if (downloaded == count) events.DownloadsDone();
          if (link.state == LinkOutcome::State::kKept || quitting()) return;
          const std::string& bytes = fetched.body;
          std::string hash;
          if (parts_.journal != nullptr || byContent) hash = ContentHash(bytes);
          // The same bytes stored already: the link points at
          // that copy.
          if (ReuseKnownContent(link, hash, bytes.size())) {
            events.Uploaded(link);
            return;
          }
          if (!hash.empty()) {
            auto [uploading, first] = sameBytes.try_emplace(hash);
            if (!first) {
              uploading->second.push_back(index);
              return;
            }
          }
          upload(index, byContent ? hash + PictureExtension(bytes) : run.names[index], hash,
                 bytes.size(), 0);
        },
        // The name is claimed as the download starts, so that no
        // other run sharing the folder can take it meanwhile.
        [&, index] { claims[index] = ClaimPictureName(run); });
  }
  if (count == 0) events.DownloadsDone();
  if (!engine.Run()) run.quit = true;
  for (const auto& [index, name] : claims) {
    if (!name.empty()) folder.Remove(name);
  }
}

void RelinkRun::DownloadPictures(State& run, RunEvents& events) {
  PictureFolder& folder = parts_.folder;
  const int count = static_cast<int>(run.toMove.size());
  for (int i = 1; i <= count; ++i) {
    const size_t index = run.toMove[static_cast<size_t>(i - 1)];
    LinkOutcome& link = run.links[index];
    // The name is claimed before the download, so that no other run sharing
    // the folder can take it meanwhile.
    const std::string name = ClaimPictureName(run);
    const FetchResult fetched = parts_.fetcher.Fetch(link.fetchAddress);
    link.attempts = 1;
    if ((run.quit = events.QuitRequested())) {
      if (!name.empty()) folder.Remove(name);
      return;
    }
    KeepDownload(run, index, name, fetched);
    parts_.clock.Wait(pace_);
    if ((run.quit = events.QuitRequested())) return;
    events.Downloaded(i, count, link);
  }
  events.DownloadsDone();
}

void RelinkRun::UploadPictures(State& run, RunEvents& events) {
  PictureFolder& folder = parts_.folder;
  for (size_t index : run.toMove) {
    LinkOutcome& link = run.links[index];
    auto named = run.names.find(index);
    if (named == run.names.end()) continue;
    std::string& name = named->second;
    std::string bytes;
    const Result read = folder.Read(name, bytes);
    Result stored = read;
    const bool byContent = parts_.keys == KeyNaming::kContent;
    std::string hash;
    if (read.ok() && (parts_.journal != nullptr || byContent)) hash = ContentHash(bytes);
    // The same bytes stored already (under another address, by this run or
    // an earlier one): the link points at that copy.
    if (read.ok() && ReuseKnownContent(link, hash, bytes.size())) {
      if ((run.quit = events.QuitRequested())) return;
      events.Uploaded(link);
      continue;
    }
    // Each picture stored is recorded at once, before anything else can
    // stop the run.
    const auto put = [&](const std::string& key) {
      Result r = parts_.store.Put(key, bytes);
      if (r.ok()) RecordStored(link, key, hash, bytes.size());
      return r;
    };
    std::string key = name;
    if (read.ok() && byContent) {
      // One key per content: the same picture gets the same key everywhere,
      // and a key already holding these bytes takes them again.
      key = hash + PictureExtension(bytes);
      stored = put(key);
      if ((run.quit = events.QuitRequested())) return;
    }
    // An object of an earlier run may hold the name (runs in the same
    // second): the picture then moves on to the next free name. Keys are the
    // file names, which are ASCII.
    for (int attempt = 0; read.ok() && !byContent && attempt < kMaxRenames; ++attempt) {
      stored = put(name);
      if ((run.quit = events.QuitRequested())) return;
      if (stored.code != ResultCode::kKeyExists) break;
      if (!MoveToNextName(run, index)) break;
      key = name;
    }
    Settle(link, stored, key);
    parts_.clock.Wait(pace_);
    if ((run.quit = events.QuitRequested())) return;
    events.Uploaded(link);
  }
}

std::string RewriteText(const std::string& text, const RelinkReport& report) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const LinkOutcome& link : report.links) {
    if (link.state == LinkOutcome::State::kRelinked) {
      pairs.emplace_back(link.oldAddress, link.newAddress);
    }
  }
  return RewriteLinks(text, pairs);
}

}  // namespace pelorin
