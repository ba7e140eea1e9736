#include "app/relink.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "app/links.h"
#include "app/messages.h"
#include "app/relink_services.h"
#include "app/transfer_engine.h"
#include "base/strings.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

// The status texts in GB18030.
constexpr const char kFound[] = "\xB9\xB2\xB7\xA2\xCF\xD6";  // 共发现
// 张图片，正在下载第 (the blank belongs to the text)
constexpr const char kDownloading[] =
    "\xD5\xC5\xCD\xBC\xC6\xAC\xA3\xAC\xD5\xFD\xD4\xDA\xCF\xC2\xD4\xD8\xB5\xDA\x20";
constexpr const char kPicture[] = "\xD5\xC5\xCD\xBC\xC6\xAC";  // 张图片
constexpr const char kDownloadsDone[] =
    "\xCD\xBC\xC6\xAC\xCF\xC2\xD4\xD8\xCD\xEA\xB3\xC9\xA3\xA1";  // 图片下载完成！
constexpr const char kUploaded[] =
    "\xC9\xCF\xB4\xAB\xD6\xC1\xCD\xF8\xC5\xCC\xA3\xBA";  // 上传至网盘：
constexpr const char kUploadFailed[] = "\xC9\xCF\xB4\xAB\xCA\xA7\xB0\xDC\xA3\xBA";  // 上传失败：

// How often one picture may move on to another name when the bucket
// already holds its name.
constexpr int kMaxRenames = 20;

// A text (GB18030) from UTF-8 written in this file.
std::string U8(const char* utf8) {
  return Utf8ToText(utf8);
}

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
  link.reason = KeptReasonText(link, Wording::kEnglish);
}

// Little-endian unsigned integers in bytes at offset.
std::uint32_t Le32(std::string_view bytes, size_t at) {
  std::uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
  }
  return v;
}
std::uint16_t Le16(std::string_view bytes, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// A Windows bitmap: "BM", a file size that the body holds and that leaves
// room for the headers, a pixel offset inside the file, a known DIB header
// size, one plane and a known bit depth.
bool LooksLikeBitmap(std::string_view bytes) {
  constexpr size_t kFileHeader = 14;
  if (bytes.size() < kFileHeader + 12 || bytes.substr(0, 2) != "BM") return false;
  const std::uint32_t fileSize = Le32(bytes, 2);
  const std::uint32_t pixelOffset = Le32(bytes, 10);
  const std::uint32_t dibSize = Le32(bytes, 14);
  static constexpr std::uint32_t kDibSizes[] = {12, 16, 40, 52, 56, 64, 108, 124};
  if (std::find(std::begin(kDibSizes), std::end(kDibSizes), dibSize) == std::end(kDibSizes)) {
    return false;
  }
  if (bytes.size() < kFileHeader + dibSize) return false;
  if (fileSize < kFileHeader + dibSize || fileSize > bytes.size()) return false;
  if (pixelOffset < kFileHeader + dibSize || pixelOffset >= fileSize) return false;
  // The core header (12 bytes) has 16-bit sizes; the others 32-bit ones.
  const size_t planesAt = kFileHeader + (dibSize == 12 ? 8 : 12);
  const std::uint16_t planes = Le16(bytes, planesAt);
  const std::uint16_t bits = Le16(bytes, planesAt + 2);
  static constexpr std::uint16_t kBitDepths[] = {1, 2, 4, 8, 16, 24, 32, 64};
  return planes == 1 &&
         std::find(std::begin(kBitDepths), std::end(kBitDepths), bits) != std::end(kBitDepths);
}

// The Ui's status bar hears the run's events as the status texts; the
// listener, when there is one, hears them as they are.
class StatusWords final : public RunEvents {
 public:
  StatusWords(Ui& ui, RunEvents* listener) : ui_(ui), listener_(listener) {}
  void LinksFound(int count) override {
    if (listener_ != nullptr) listener_->LinksFound(count);
  }
  void Downloaded(int index, int count, const LinkOutcome& link) override {
    ui_.SetStatus(DownloadStatusText(count, index));
    if (listener_ != nullptr) listener_->Downloaded(index, count, link);
  }
  void DownloadsDone() override {
    ui_.SetStatus(DownloadsDoneText());
    if (listener_ != nullptr) listener_->DownloadsDone();
  }
  void Uploaded(const LinkOutcome& link) override {
    ui_.SetStatus(link.state == LinkOutcome::State::kRelinked ? UploadStatusText(link.newAddress)
                                                              : UploadFailedText(link.oldAddress));
    if (listener_ != nullptr) listener_->Uploaded(link);
  }
  bool QuitRequested() override { return ui_.QuitRequested(); }

 private:
  Ui& ui_;
  RunEvents* listener_;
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
    link.reason = original.reason;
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

Relinker::Relinker(Ui& ui, RunParts parts, Config config, RunEvents* listener)
    : ui_(ui), parts_(parts), config_(std::move(config)), listener_(listener) {}

RelinkReport Relinker::RelinkPictures() {
  RelinkReport report;
  if (running_) {
    report.end = RelinkReport::End::kRefused;
    return report;
  }
  std::vector<std::string> missing = MissingForRelink(config_);
  if (!missing.empty()) {
    report.end = RelinkReport::End::kNotConfigured;
    report.message = Utf8ToText(MissingMessage(missing));
    ui_.ShowRunReport(report);
    return report;
  }

  // The run is in progress from here until this object is destroyed, on
  // every path out.
  struct RunningGuard {
    Relinker& r;
    explicit RunningGuard(Relinker& relinker) : r(relinker) {
      r.running_ = true;
      r.ui_.SetRunning(true);
    }
    ~RunningGuard() {
      r.running_ = false;
      r.ui_.SetRunning(false);
    }
  } guard(*this);

  StatusWords words(ui_, listener_);
  report = RelinkRun(parts_, config_.domain, config_.pace).Run(ui_.EditText(), words);
  if (report.end == RelinkReport::End::kQuit) return report;
  // When links were found, the edit box and the clipboard get the result,
  // even when nothing moved: the clipboard then matches the edit box.
  if (report.end == RelinkReport::End::kFinished && !report.links.empty()) {
    // The text is read now, so edits made during the transfers are kept; its
    // links are found again, and only they are rewritten.
    ui_.SetEditText(RewriteText(ui_.EditText(), report));
    ui_.SetClipboard(ui_.EditText());
  }
  report.message = FinalMessage(report);
  ui_.Beep();
  ui_.ShowRunReport(report);
  return report;
}

void IgnoreProgress(int /*percent*/) {}

std::string DownloadStatusText(int count, int index) {
  return kFound + std::to_string(count) + kDownloading + std::to_string(index) + kPicture;
}

std::string DownloadsDoneText() {
  return kDownloadsDone;
}

std::string UploadStatusText(const std::string& address) {
  return kUploaded + address;
}

std::string UploadFailedText(const std::string& address) {
  return kUploadFailed + address;
}

std::string PublicAddress(const std::string& domain, const std::string& key) {
  return "http://" + domain + "/" + PercentDecode(key, true);
}

bool IsOnDomain(const std::string& address, const std::string& domain) {
  if (domain.empty()) return false;
  std::string_view rest(address);
  if (StartsWithNoCase(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (StartsWithNoCase(rest, "https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  return EqualsNoCase(host, domain);
}

std::string PictureExtension(const std::string& bytes) {
  auto starts = [&](std::string_view magic, size_t at = 0) {
    return bytes.size() >= at + magic.size() &&
           std::string_view(bytes).substr(at, magic.size()) == magic;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return ".png";
  if (starts("\xFF\xD8\xFF")) return ".jpg";
  if (starts("GIF87a") || starts("GIF89a")) return ".gif";
  if (starts("RIFF") && starts("WEBP", 8)) return ".webp";
  if (starts("BM")) return LooksLikeBitmap(bytes) ? ".bmp" : "";
  if (starts(std::string_view("\0\0\1\0", 4)) || starts(std::string_view("\0\0\2\0", 4))) {
    // icon or cursor directory with one entry
    return bytes.size() >= 22 ? ".ico" : "";
  }
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return ".tif";
  if (starts("ftyp", 4)) {
    static constexpr std::string_view kAvif[] = {"avif", "avis"};
    static constexpr std::string_view kHeif[] = {"heic", "heix", "hevc", "hevx",
                                                 "heim", "heis", "mif1", "msf1"};
    for (std::string_view brand : kAvif) {
      if (starts(brand, 8)) return ".avif";
    }
    for (std::string_view brand : kHeif) {
      if (starts(brand, 8)) return ".heic";
    }
    return "";
  }
  // SVG: an XML text whose first element is <svg, possibly after a byte
  // order mark, an XML declaration, comments and a doctype.
  std::string_view head(bytes);
  head = head.substr(0, std::min<size_t>(head.size(), 4096));
  if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
  while (true) {
    size_t first = head.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return "";
    head.remove_prefix(first);
    if (head.substr(0, 2) == "<?" || head.substr(0, 2) == "<!") {
      const std::string_view close = head.substr(0, 4) == "<!--" ? "-->" : ">";
      size_t end = head.find(close);
      if (end == std::string_view::npos) return "";
      head.remove_prefix(end + close.size());
      continue;
    }
    const bool svg = head.size() > 4 && head.substr(0, 4) == "<svg" &&
                     std::string_view(" \t\r\n>/").find(head[4]) != std::string_view::npos;
    return svg ? ".svg" : "";
  }
}

bool LooksLikePicture(const std::string& bytes) {
  return !PictureExtension(bytes).empty();
}

std::string ContentKey(const std::string& bytes) {
  return ContentHash(bytes) + PictureExtension(bytes);
}

std::string KeptReasonText(const LinkOutcome& link, Wording wording) {
  using Why = LinkOutcome::Why;
  const bool zh = wording == Wording::kChinese;
  // An English message, translated for the user's language.
  const auto word = [wording](const char* english) {
    return wording == Wording::kUserLanguage ? Utf8ToText(Tr(english)) : std::string(english);
  };
  const std::string noResponse = zh ? U8("没有响应") : word(N_("no response"));
  const auto downloadFailed = [&](const std::string& why) {
    return zh ? U8("下载失败：") + why : Fill(word(N_("download failed: {1}")), {why});
  };
  const auto uploadFailed = [&](const std::string& why) {
    return zh ? U8("上传失败：") + why : Fill(word(N_("upload failed: {1}")), {why});
  };
  switch (link.why) {
    case Why::kNone:
      return "";
    case Why::kNoResponse:
      return downloadFailed(!link.detail.empty() ? link.detail : noResponse);
    case Why::kHttpStatus:
      return downloadFailed("HTTP " + std::to_string(link.status));
    case Why::kEmptyBody:
      return downloadFailed(zh ? U8("响应为空") : word(N_("empty response")));
    case Why::kOverCap:
      return downloadFailed(zh ? U8("超过大小上限") : word(N_("larger than the size cap")));
    case Why::kNotPicture:
      return zh ? U8("不是图片") : word(N_("not a picture"));
    case Why::kCannotWrite:
      return zh ? U8("无法写入 ") + link.detail : Fill(word(N_("cannot write {1}")), {link.detail});
    case Why::kUploadFailed: {
      std::string why;
      if (link.status != 0) {
        why = "HTTP " + std::to_string(link.status);
        if (!link.detail.empty()) why += ": " + link.detail;
      } else {
        why = !link.detail.empty() ? link.detail : zh ? U8("没有响应") : word(N_("no reply"));
      }
      return uploadFailed(why);
    }
  }
  return "";
}

std::string FinalMessage(const RelinkReport& report, Wording wording) {
  if (report.end == RelinkReport::End::kNotConfigured) return report.message;
  const bool zh = wording == Wording::kChinese;
  const bool translated = wording == Wording::kUserLanguage;
  if (report.end == RelinkReport::End::kNoFolder) {
    if (zh) return U8("无法创建图片文件夹 ") + report.folder;
    const char* english = N_("cannot create the picture folder {1}");
    return Fill(translated ? Utf8ToText(Tr(english)) : std::string(english), {report.folder});
  }
  if (report.kept == 0) return "ok";
  const int total = report.relinked + report.kept;
  std::string m;
  if (zh) {
    // 共 N 张图片，已转存 R 张，以下 K 张保持原样：
    m = U8("共 ") + std::to_string(total) + U8(" 张图片，已转存 ") +
        std::to_string(report.relinked) + U8(" 张，以下 ") + std::to_string(report.kept) +
        U8(" 张保持原样：");
  } else {
    const char* english = total == 1 ? N_("Relinked {1} of {2} picture. Kept as they were:")
                                     : N_("Relinked {1} of {2} pictures. Kept as they were:");
    const std::string pattern = translated ? Utf8ToText(Tr(english)) : std::string(english);
    m = Fill(pattern, {std::to_string(report.relinked), std::to_string(total)});
  }
  for (const LinkOutcome& l : report.links) {
    if (l.state != LinkOutcome::State::kKept) continue;
    m += "\n" + l.oldAddress + " (" + KeptReasonText(l, wording);
    if (l.attempts > 1) {
      const char* english = N_(", after {1} attempts");
      m += zh ? U8("，共尝试 ") + std::to_string(l.attempts) + U8(" 次")
              : Fill(translated ? Utf8ToText(Tr(english)) : std::string(english),
                     {std::to_string(l.attempts)});
    }
    m += ")";
  }
  return m;
}

void Ui::ShowRunReport(const RelinkReport& report) {
  ShowFinalMessage(FinalMessage(report),
                   report.end == RelinkReport::End::kFinished && report.kept == 0);
}

}  // namespace pelorin
