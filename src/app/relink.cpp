#include "app/relink.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "app/links.h"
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

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// Why a download cannot be used; the empty text when it can.
std::string DownloadFault(const FetchResult& f) {
  if (f.overCap) return "download failed: larger than the size cap";
  if (!f.responded) {
    return f.error.empty() ? "download failed: no response" : "download failed: " + f.error;
  }
  if (f.status < 200 || f.status > 299) return "download failed: HTTP " + std::to_string(f.status);
  if (f.body.empty()) return "download failed: empty response";
  if (!LooksLikePicture(f.body)) return "not a picture";
  return "";
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

struct Relinker::Run {
  std::vector<LinkOutcome> links;
  // Indexes into links of the links this run moves, in link order.
  std::vector<size_t> toMove;
  std::set<std::string> usedNames;
};

Relinker::Relinker(Ui& ui, RelinkServices& services, Config config, std::string pictureFolder)
    : ui_(ui), services_(services), config_(std::move(config)), folder_(std::move(pictureFolder)) {}

bool Relinker::Quit() {
  return ui_.QuitRequested();
}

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

  Run run;
  for (FoundLink& found : CollectLinks(ui_.EditText())) {
    LinkOutcome link;
    link.oldAddress = std::move(found.written);
    link.fetchAddress = std::move(found.address);
    if (IsOnDomain(link.fetchAddress, config_.domain)) {
      link.state = LinkOutcome::State::kAlreadyHosted;
    } else {
      run.toMove.push_back(run.links.size());
    }
    run.links.push_back(std::move(link));
  }

  DownloadPictures(run);
  if (!Quit()) RehostAndRewrite(run);

  if (Quit()) {
    report.end = RelinkReport::End::kQuit;
  }
  report.links = std::move(run.links);
  for (const LinkOutcome& l : report.links) {
    if (l.state == LinkOutcome::State::kRelinked) ++report.relinked;
    if (l.state == LinkOutcome::State::kKept) ++report.kept;
  }
  if (report.end == RelinkReport::End::kQuit) return report;

  report.message = FinalMessage(report);
  ui_.Beep();
  ui_.ShowFinalMessage(report.message, report.kept == 0);
  return report;
}

std::string Relinker::NextPictureName(Run& run) {
  const std::string stamp = services_.TimeStamp();
  std::string name = stamp + ".png";
  for (int n = 2;; ++n) {
    std::error_code ec;
    if (run.usedNames.count(name) == 0 && !std::filesystem::exists(JoinPath(folder_, name), ec)) {
      break;
    }
    name = stamp + "_" + std::to_string(n) + ".png";
  }
  run.usedNames.insert(name);
  return name;
}

void Relinker::DownloadPictures(Run& run) {
  const bool folderReady = services_.PrepareFolder(folder_);
  const int count = static_cast<int>(run.toMove.size());
  for (int i = 1; i <= count; ++i) {
    LinkOutcome& link = run.links[run.toMove[static_cast<size_t>(i - 1)]];
    const std::string path = JoinPath(folder_, NextPictureName(run));
    const FetchResult fetched = services_.Fetch(link.fetchAddress);
    if (Quit()) return;
    link.reason = DownloadFault(fetched);
    if (link.reason.empty()) {
      if (!folderReady) {
        link.reason = "cannot create the picture folder " + folder_;
      } else if (!WriteWholeFile(path, fetched.body)) {
        link.reason = "cannot write " + path;
        std::error_code ec;
        std::filesystem::remove(path, ec);
      } else {
        link.file = path;
      }
    }
    if (!link.reason.empty()) link.state = LinkOutcome::State::kKept;
    services_.Wait(config_.pace);
    if (Quit()) return;
    ui_.SetStatus(DownloadStatusText(count, i));
  }
  ui_.SetStatus(DownloadsDoneText());
}

std::string Relinker::UploadPicture(const std::string& path, const std::string& key,
                                    std::string& reason, bool& keyTaken) {
  StoreResult stored = services_.Store(path, key);
  keyTaken = stored.keyTaken;
  if (!stored.ok) {
    reason = stored.error.empty() ? "upload failed: no reply" : "upload failed: " + stored.error;
    return "";
  }
  return PublicAddress(config_.domain, key);
}

void Relinker::RehostAndRewrite(Run& run) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t index : run.toMove) {
    LinkOutcome& link = run.links[index];
    if (link.file.empty()) continue;
    std::string reason;
    std::string address;
    // An object of an earlier run may hold the name (runs in the same
    // second): the picture then moves on to the next free name.
    for (int attempt = 0; attempt < kMaxRenames; ++attempt) {
      // Keys are file names; our names are ASCII, so the file-system name is
      // also the text.
      const std::string key = link.file.substr(link.file.rfind('/') + 1);
      bool keyTaken = false;
      address = UploadPicture(link.file, key, reason, keyTaken);
      if (Quit()) return;
      if (!keyTaken) break;
      const std::string renamed = JoinPath(folder_, NextPictureName(run));
      std::error_code ec;
      std::filesystem::rename(link.file, renamed, ec);
      if (ec) break;
      link.file = renamed;
    }
    if (address.empty()) {
      link.state = LinkOutcome::State::kKept;
      link.reason = reason;
    } else {
      link.state = LinkOutcome::State::kRelinked;
      link.newAddress = address;
      pairs.emplace_back(link.oldAddress, address);
    }
    services_.Wait(config_.pace);
    if (Quit()) return;
    ui_.SetStatus(address.empty() ? kUploadFailed + link.oldAddress : UploadStatusText(address));
  }
  if (pairs.empty()) return;

  // The text is read now, so edits made during the transfers are kept; its
  // links are found again, and only they are rewritten.
  const std::string rewritten = RewriteLinks(ui_.EditText(), pairs);
  ui_.SetEditText(rewritten);
  ui_.SetClipboard(ui_.EditText());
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

std::string PublicAddress(const std::string& domain, const std::string& key) {
  return "http://" + domain + "/" + PercentDecode(key, true);
}

bool IsOnDomain(const std::string& address, const std::string& domain) {
  if (domain.empty()) return false;
  std::string_view rest(address);
  if (StartsWithIgnoringAsciiCase(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (StartsWithIgnoringAsciiCase(rest, "https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  return EqualsIgnoringAsciiCase(host, domain);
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
