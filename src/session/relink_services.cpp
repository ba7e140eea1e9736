#include "session/relink_services.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

#include "article/addresses.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/downloader.h"
#include "util/codepage.h"
#include "util/folders.h"
#include "util/time_text.h"

namespace pelorin {

namespace {

bool WritableFolder(const std::string& path) {
  return IsFolder(path) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

// Whether name is one a run gives its pictures: 14 digits of a time stamp,
// optionally "_" and a number, then ".png".
bool IsPictureName(std::string_view name) {
  constexpr size_t kStampLength = 14;
  if (name.size() < kStampLength + 4 || name.substr(name.size() - 4) != ".png") return false;
  name.remove_suffix(4);
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(name.substr(0, kStampLength))) return false;
  name.remove_prefix(kStampLength);
  return name.empty() || (name[0] == '_' && digits(name.substr(1)));
}

// A run's shared lock on the picture folder.
struct SharedFolder final : FolderHold {
  explicit SharedFolder(const std::string& folder) : lock(folder) {}
  FolderLock lock;
};

}  // namespace

std::string ChoosePictureFolder(const Config& config, const Environment& env,
                                const std::string& programFolder) {
  if (!config.pictureDir.empty()) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(PathFromUtf8(config.pictureDir), ec);
    if (ec) return config.pictureDir;
    return Utf8FromPath(p.lexically_normal());
  }
  if (!programFolder.empty()) {
    const std::string beside = programFolder + "/png";
    std::error_code ec;
    const bool exists =
        std::filesystem::exists(std::filesystem::symlink_status(PathFromUtf8(beside), ec));
    // Something that is not a folder in the way makes it unusable too.
    if (exists ? WritableFolder(beside) : WritableFolder(programFolder)) return beside;
  }
  auto cache = env("XDG_CACHE_HOME");
  if (cache && !cache->empty() && (*cache)[0] == '/') return *cache + "/pelorin/png";
  auto home = env("HOME");
  if (home && !home->empty() && (*home)[0] == '/') return *home + "/.cache/pelorin/png";
  // Windows keeps a user's caches in the local application folder.
  auto local = env("LOCALAPPDATA");
  if (local && !local->empty()) return *local + "\\pelorin\\png";
  return "/tmp/pelorin-png";
}

platform::WaitHook KeepResponsive(platform::MessagePump& pump) {
  return [&pump] {
    pump.DispatchPending();
    return !pump.QuitRequested();
  };
}

std::string DefaultJournalPath(const Environment& env) {
  // Wine hands a Windows program the Unix variables, whose paths have no
  // drive there: only absolute ones count.
  const auto absolute = [&](const char* name) -> std::string {
    const auto value = env(name);
    return value && PathFromUtf8(*value).is_absolute() ? *value : "";
  };
  if (const std::string data = absolute("XDG_DATA_HOME"); !data.empty())
    return data + "/pelorin/journal.sqlite";
  if (const std::string home = absolute("HOME"); !home.empty())
    return home + "/.local/share/pelorin/journal.sqlite";
  if (const std::string local = absolute("LOCALAPPDATA"); !local.empty())
    return local + "\\pelorin\\journal.sqlite";
  return "";
}

std::string JournalScope(const Config& config) {
  return StoreScope(config);
}

std::unique_ptr<FolderHold> DiskPictureFolder::Prepare() {
  const std::string& folder = path_;
  if (!IsFolder(folder)) CreateFolderPath(folder);
  if (!IsFolder(folder)) return nullptr;
  auto hold = std::make_unique<SharedFolder>(folder);
  // Pictures of earlier runs go only while no other run holds the folder:
  // a run that holds it may have claimed names and not written or uploaded
  // them yet. Runs that cannot lock the folder (no permission to read it)
  // never trash anything. A path absolute by the rules of another system
  // (a drive letter here, "/..." on Windows) is taken as relative: never.
  if (hold->lock.TryAlone() && IsLocalAbsolutePath(folder, true) &&
      PathFromUtf8(folder).is_absolute()) {
    // Only the pictures of earlier runs go to the trash: the folder may be
    // one the user chose, holding files of their own.
    std::vector<std::string> names;
    ListFiles(folder, "*.png", names, false);
    for (const std::string& name : names) {
      if (IsPictureName(name)) RecycleFile(JoinPath(folder, name), kRecycleNoConfirmation);
    }
  }
  hold->lock.Share();
  return hold;
}

FileClaim DiskPictureFolder::Claim(const std::string& name) {
  return ClaimNewFile(PathOf(name));
}

Result DiskPictureFolder::Write(const std::string& name, const std::string& bytes) {
  const std::string path = PathOf(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out.fail()) return Result::Ok();
  std::error_code ec;
  std::filesystem::remove(PathFromUtf8(path), ec);
  return Result::Fail(ResultCode::kLocalFile, "cannot write " + path);
}

Result DiskPictureFolder::Read(const std::string& name, std::string& bytes) {
  const std::string path = PathOf(name);
  std::ifstream in(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) return Result::Fail(ResultCode::kLocalFile, "cannot read " + path);
  return Result::Ok();
}

bool DiskPictureFolder::Rename(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(PathFromUtf8(PathOf(from)), PathFromUtf8(PathOf(to)), ec);
  return !ec;
}

void DiskPictureFolder::Remove(const std::string& name) {
  std::error_code ec;
  std::filesystem::remove(PathFromUtf8(PathOf(name)), ec);
}

std::string DiskPictureFolder::PathOf(const std::string& name) const {
  return name.empty() ? path_ : JoinPath(path_, name);
}

std::string LocalTimeStamps::TimeStamp() {
  return DateTimeText(clock_, 3, 0);
}

std::string LocalTimeStamps::TimeStamp24() {
  return FormatDateTime(NowDateTime(clock_), "yyyyMMdd", "HHmmss", true);
}

TransferLimits LimitsOf(const Config& config) {
  TransferLimits limits;
  limits.jobs = config.jobs;
  limits.perHost = 2;
  limits.pace = config.pace;
  limits.retries = config.retries;
  return limits;
}

ProgramServices::ProgramServices(const Config& config, std::string pictureFolder,
                                 platform::MessagePump& pump, const platform::Clock& clock,
                                 const StoreMaker& makeStore)
    : store_(makeStore(config, StoreContext{KeepResponsive(pump), &clock})),
      folder_(std::move(pictureFolder)),
      runClock_(clock),
      runner_(platform::MakeTransferRunner(KeepResponsive(pump), ProxyChoiceOf(config))),
      random_(std::random_device{}()),
      keys_(config.keys),
      referers_(config.referer),
      userAgent_(config.userAgent) {
  engine_ = std::make_unique<TransferEngine>(
      *runner_, store_.get(), LimitsOf(config), [] { return std::chrono::steady_clock::now(); },
      [this] { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }, clock);
}

ProgramServices::~ProgramServices() = default;

RunParts ProgramServices::parts() {
  RunParts parts{*store_, folder_, runClock_, *engine_, journal_.get()};
  parts.keys = keys_;
  parts.referers = referers_;
  parts.userAgent = userAgent_;
  return parts;
}

}  // namespace pelorin
