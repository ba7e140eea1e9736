#include "app/relink.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "app/links.h"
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

// Why a download cannot be used; the empty text when it can.
std::string DownloadFault(const FetchResult& f) {
  const Result& r = f.result;
  if (r.transportError == platform::TransportError::kTooLarge) {
    return "download failed: larger than the size cap";
  }
  if (r.code == ResultCode::kTransport) {
    return r.message.empty() ? "download failed: no response" : "download failed: " + r.message;
  }
  if (r.status < 200 || r.status > 299) return "download failed: HTTP " + std::to_string(r.status);
  if (f.body.empty()) return "download failed: empty response";
  if (!LooksLikePicture(f.body)) return "not a picture";
  return "";
}

// Why an upload failed, for people: the reply as it came when there was one.
std::string UploadFault(const Result& r) {
  if (!r.reply.empty()) return "upload failed: " + r.reply;
  if (r.code == ResultCode::kTransport || r.message.empty()) return "upload failed: no reply";
  return "upload failed: " + r.message;
}

// The Ui's status bar hears the run's events as the status texts.
class StatusWords final : public RunEvents {
 public:
  explicit StatusWords(Ui& ui) : ui_(ui) {}
  void Downloaded(int index, int count, const LinkOutcome&) override {
    ui_.SetStatus(DownloadStatusText(count, index));
  }
  void DownloadsDone() override { ui_.SetStatus(DownloadsDoneText()); }
  void Uploaded(const LinkOutcome& link) override {
    ui_.SetStatus(link.state == LinkOutcome::State::kRelinked ? UploadStatusText(link.newAddress)
                                                              : UploadFailedText(link.oldAddress));
  }
  bool QuitRequested() override { return ui_.QuitRequested(); }

 private:
  Ui& ui_;
};

}  // namespace

struct RelinkRun::State {
  std::vector<LinkOutcome> links;
  // Indexes into links of the links this run moves, in link order.
  std::vector<size_t> toMove;
  // The name of each picture written, by index into links.
  std::map<size_t, std::string> names;
  std::set<std::string> usedNames;
  bool quit = false;
};

RelinkRun::RelinkRun(RunParts parts, std::string domain, std::chrono::milliseconds pace)
    : parts_(parts), domain_(std::move(domain)), pace_(pace) {}

RelinkReport RelinkRun::Run(const std::string& text, RunEvents& events) {
  State run;
  for (std::string& address : CollectAddresses(text)) {
    LinkOutcome link;
    link.oldAddress = std::move(address);
    if (IsOnDomain(link.oldAddress, domain_)) {
      link.state = LinkOutcome::State::kAlreadyHosted;
    } else {
      run.toMove.push_back(run.links.size());
    }
    run.links.push_back(std::move(link));
  }
  events.LinksFound(static_cast<int>(run.toMove.size()));

  DownloadPictures(run, events);
  if (!run.quit) UploadPictures(run, events);

  RelinkReport report;
  if (run.quit) report.end = RelinkReport::End::kQuit;
  report.links = std::move(run.links);
  for (const LinkOutcome& l : report.links) {
    if (l.state == LinkOutcome::State::kRelinked) ++report.relinked;
    if (l.state == LinkOutcome::State::kKept) ++report.kept;
  }
  report.text = report.relinked > 0 ? RewriteText(text, report) : text;
  return report;
}

std::string RelinkRun::NextPictureName(State& run) {
  const std::string stamp = parts_.clock.TimeStamp();
  std::string name = stamp + ".png";
  for (int n = 2; run.usedNames.count(name) != 0 || parts_.folder.Exists(name); ++n) {
    name = stamp + "_" + std::to_string(n) + ".png";
  }
  run.usedNames.insert(name);
  return name;
}

void RelinkRun::DownloadPictures(State& run, RunEvents& events) {
  PictureFolder& folder = parts_.folder;
  const bool folderReady = folder.Prepare();
  const int count = static_cast<int>(run.toMove.size());
  for (int i = 1; i <= count; ++i) {
    const size_t index = run.toMove[static_cast<size_t>(i - 1)];
    LinkOutcome& link = run.links[index];
    const std::string name = NextPictureName(run);
    const FetchResult fetched = parts_.fetcher.Fetch(link.oldAddress);
    if ((run.quit = events.QuitRequested())) return;
    link.reason = DownloadFault(fetched);
    if (link.reason.empty()) {
      if (!folderReady) {
        link.reason = "cannot create the picture folder " + folder.PathOf("");
      } else if (!folder.Write(name, fetched.body).ok()) {
        link.reason = "cannot write " + folder.PathOf(name);
      } else {
        link.file = folder.PathOf(name);
        run.names[index] = name;
      }
    }
    if (!link.reason.empty()) link.state = LinkOutcome::State::kKept;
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
    // An object of an earlier run may hold the name (runs in the same
    // second): the picture then moves on to the next free name. Keys are the
    // file names, which are ASCII.
    for (int attempt = 0; read.ok() && attempt < kMaxRenames; ++attempt) {
      stored = parts_.store.Put(name, bytes);
      if ((run.quit = events.QuitRequested())) return;
      if (stored.code != ResultCode::kKeyExists) break;
      const std::string renamed = NextPictureName(run);
      if (!folder.Rename(name, renamed)) break;
      name = renamed;
      link.file = folder.PathOf(name);
    }
    if (stored.ok()) {
      link.state = LinkOutcome::State::kRelinked;
      link.newAddress = parts_.store.PublicAddress(name);
    } else {
      link.state = LinkOutcome::State::kKept;
      link.reason = UploadFault(stored);
    }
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
  // Links that stay as they were replace themselves, so that a relinked
  // address that begins one of them never rewrites its start. They come
  // after the relinked pairs: a repeated link relinked once still moves.
  for (const LinkOutcome& link : report.links) {
    if (link.state != LinkOutcome::State::kRelinked) {
      pairs.emplace_back(link.oldAddress, link.oldAddress);
    }
  }
  return ReplaceAddresses(text, pairs);
}

Relinker::Relinker(Ui& ui, RunParts parts, Config config)
    : ui_(ui), parts_(parts), config_(std::move(config)) {}

RelinkReport Relinker::RelinkPictures() {
  RelinkReport report;
  if (running_) {
    report.end = RelinkReport::End::kRefused;
    return report;
  }
  std::vector<std::string> missing = MissingForRelink(config_);
  if (!missing.empty()) {
    report.end = RelinkReport::End::kNotConfigured;
    report.message = MissingMessage(missing);
    ui_.ShowFinalMessage(report.message, false);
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

  StatusWords words(ui_);
  report = RelinkRun(parts_, config_.domain, config_.pace).Run(ui_.EditText(), words);
  if (report.end == RelinkReport::End::kQuit) return report;

  if (report.relinked > 0) {
    // The text is read now, so edits made during the transfers are kept.
    ui_.SetEditText(RewriteText(ui_.EditText(), report));
    ui_.SetClipboard(ui_.EditText());
  }
  report.message = FinalMessage(report);
  ui_.Beep();
  ui_.ShowFinalMessage(report.message, report.kept == 0);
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

std::string ReplaceAddresses(const std::string& text,
                             const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Old texts grouped by their first byte, longest first; among equal old
  // texts the first pair wins (stable sort).
  std::vector<const std::pair<std::string, std::string>*> sorted;
  for (const auto& p : pairs) {
    if (!p.first.empty()) sorted.push_back(&p);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
  std::map<unsigned char, std::vector<const std::pair<std::string, std::string>*>> byFirst;
  for (auto* p : sorted) byFirst[static_cast<unsigned char>(p->first[0])].push_back(p);

  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    auto group = byFirst.find(c);
    bool replaced = false;
    if (group != byFirst.end()) {
      for (auto* p : group->second) {
        if (text.compare(i, p->first.size(), p->first) == 0) {
          out += p->second;
          i += p->first.size();
          replaced = true;
          break;
        }
      }
    }
    if (replaced) continue;
    const size_t step = (c >= 0x80 && i + 1 < text.size()) ? 2 : 1;
    out.append(text, i, step);
    i += step;
  }
  return out;
}

bool LooksLikePicture(const std::string& bytes) {
  auto starts = [&](std::string_view magic, size_t at = 0) {
    return bytes.size() >= at + magic.size() &&
           std::string_view(bytes).substr(at, magic.size()) == magic;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return true;
  if (starts("\xFF\xD8\xFF")) return true;
  if (starts("GIF87a") || starts("GIF89a")) return true;
  if (starts("RIFF") && starts("WEBP", 8)) return true;
  if (starts("BM") && bytes.size() >= 26) return true;
  if (starts(std::string_view("\0\0\1\0", 4)) || starts(std::string_view("\0\0\2\0", 4))) {
    return bytes.size() >= 22;  // icon or cursor directory with one entry
  }
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return true;
  if (starts("ftyp", 4)) {
    static constexpr std::string_view kBrands[] = {"avif", "avis", "heic", "heix", "hevc",
                                                   "hevx", "heim", "heis", "mif1", "msf1"};
    for (std::string_view brand : kBrands) {
      if (starts(brand, 8)) return true;
    }
    return false;
  }
  // SVG: an XML text whose first element is <svg, possibly after a byte
  // order mark, an XML declaration, comments and a doctype.
  std::string_view head(bytes);
  head = head.substr(0, std::min<size_t>(head.size(), 4096));
  if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
  while (true) {
    size_t first = head.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return false;
    head.remove_prefix(first);
    if (head.substr(0, 2) == "<?" || head.substr(0, 2) == "<!") {
      const std::string_view close = head.substr(0, 4) == "<!--" ? "-->" : ">";
      size_t end = head.find(close);
      if (end == std::string_view::npos) return false;
      head.remove_prefix(end + close.size());
      continue;
    }
    return head.size() > 4 && head.substr(0, 4) == "<svg" &&
           std::string_view(" \t\r\n>/").find(head[4]) != std::string_view::npos;
  }
}

std::string FinalMessage(const RelinkReport& report) {
  if (report.kept == 0) return "ok";
  const int total = report.relinked + report.kept;
  std::string m = "Relinked " + std::to_string(report.relinked) + " of " + std::to_string(total) +
                  (total == 1 ? " picture" : " pictures") + ". Kept as they were:";
  for (const LinkOutcome& l : report.links) {
    if (l.state != LinkOutcome::State::kKept) continue;
    m += "\n" + l.oldAddress + " (" + l.reason + ")";
  }
  return m;
}

}  // namespace pelorin
