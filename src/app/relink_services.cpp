#include "app/relink_services.h"

#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/downloader.h"
#include "platform/message_pump.h"
#include "script/json_object.h"
#include "util/codepage.h"
#include "util/folders.h"
#include "util/time_text.h"

namespace pelorin {

std::unique_ptr<StorageClient> g_storage;

namespace {

bool WritableFolder(const std::string& path) {
  return IsFolder(path) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

// Dispatches waiting window events; false once the user asked to quit, which
// aborts the transfer in progress.
bool KeepWindowAlive() {
  platform::MessagePump& pump = platform::CurrentMessagePump();
  pump.DispatchPending();
  return !pump.QuitRequested();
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

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// A run's shared lock on the picture folder.
struct SharedFolder final : FolderHold {
  explicit SharedFolder(const std::string& folder) : lock(folder) {}
  FolderLock lock;
};

// The message of the service's error reply {"error":"..."}; the reply itself
// when it holds none.
std::string ServiceMessage(const std::string& reply) {
  JsonObject json;
  if (json.Parse(reply) && json.GetValueType("error") == JsonType::kText) {
    const std::string message = json.GetText("error");
    if (!message.empty()) return message;
  }
  return reply;
}

}  // namespace

void ConfigureStorage(StorageClient& client, const Config& config) {
  client.SetHosts(StorageHosts{config.uploadHost, config.manageHost, config.listHost});
  client.SetAccount(config.accessKey, config.secretKey, config.bucket);
}

std::string ChoosePictureFolder(const Config& config, const Environment& env,
                                const std::string& programFolder) {
  if (!config.pictureDir.empty()) {
    // Through char8_t: a path made from a plain string is read in the
    // system's narrow encoding, which on Windows is not UTF-8.
    std::error_code ec;
    const std::u8string given(config.pictureDir.begin(), config.pictureDir.end());
    const std::filesystem::path p = std::filesystem::absolute(given, ec);
    if (ec) return config.pictureDir;
    const std::u8string normal = p.lexically_normal().u8string();
    return std::string(normal.begin(), normal.end());
  }
  if (!programFolder.empty()) {
    const std::string beside = programFolder + "/png";
    std::error_code ec;
    const bool exists = std::filesystem::exists(std::filesystem::symlink_status(beside, ec));
    // Something that is not a folder in the way makes it unusable too.
    if (exists ? WritableFolder(beside) : WritableFolder(programFolder)) return beside;
  }
  auto cache = env("XDG_CACHE_HOME");
  if (cache && !cache->empty() && (*cache)[0] == '/') return *cache + "/pelorin/png";
  auto home = env("HOME");
  if (home && !home->empty() && (*home)[0] == '/') return *home + "/.cache/pelorin/png";
  return "/tmp/pelorin-png";
}

std::string AddressToUrl(const std::string& address) {
  static const char kHex[] = "0123456789ABCDEF";
  // A zero byte ends TextToUtf8; the address goes on after it.
  std::string utf8;
  for (size_t start = 0;;) {
    const size_t zero = address.find('\0', start);
    utf8 += TextToUtf8(std::string_view(address).substr(start, zero - start));
    if (zero == std::string::npos) break;
    utf8 += '\0';
    start = zero + 1;
  }
  std::string url;
  for (unsigned char c : utf8) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7F) {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    } else {
      url += static_cast<char>(c);
    }
  }
  return url;
}

ProgramServices::ProgramServices(StorageClient& storage) : storage_(storage) {
  downloads_.SetWaitHook(KeepWindowAlive);
  if (storage_.transport()) {
    previousHook_ = storage_.transport()->waitHook();
    storage_.transport()->SetWaitHook(KeepWindowAlive);
  }
}

ProgramServices::~ProgramServices() {
  if (storage_.transport()) storage_.transport()->SetWaitHook(previousHook_);
}

FetchResult ProgramServices::Fetch(const std::string& address) {
  platform::DownloadResult d = platform::Download(downloads_, AddressToUrl(address));
  FetchResult f;
  f.status = d.status;
  if (d.error == platform::TransportError::kTooLarge) {
    f.responded = true;
    f.overCap = true;
    return f;
  }
  f.responded = d.responded();
  if (f.responded) {
    f.body = std::move(d.body);
  } else {
    f.error = d.errorText.empty() ? platform::TransportErrorName(d.error) : d.errorText;
  }
  return f;
}

StoreResult ProgramServices::Store(const std::string& path, const std::string& key) {
  StoreResult r;
  std::string reply;
  UploadFailure failure;
  r.ok = storage_.UploadFile(path, key, &reply, IgnoreProgress, &failure);
  if (!r.ok) {
    r.status = failure.status;
    if (failure.unreadable) {
      r.error = "cannot read " + path;
    } else if (failure.status == 0) {
      r.error = failure.transportError;
    } else {
      r.error = ServiceMessage(reply);
    }
    // The service's answer to a key that an insert-only token may not
    // overwrite.
    r.keyTaken = reply.find("file exists") != std::string::npos;
  }
  return r;
}

void ProgramServices::Wait(std::chrono::milliseconds duration) {
  Pause(static_cast<int>(duration.count()));
}

std::string ProgramServices::TimeStamp() {
  return DateTimeText(std::nullopt, 3, 0);
}

std::unique_ptr<FolderHold> ProgramServices::PrepareFolder(const std::string& folder) {
  if (!IsFolder(folder)) CreateFolderPath(folder);
  if (!IsFolder(folder)) return nullptr;
  auto hold = std::make_unique<SharedFolder>(folder);
  // Pictures of earlier runs go only while no other run holds the folder:
  // a run that holds it may have claimed names and not written or uploaded
  // them yet. Runs that cannot lock the folder (no permission to read it)
  // never trash anything.
  if (hold->lock.TryAlone() && folder[0] == '/' && IsLocalAbsolutePath(folder, true)) {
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

}  // namespace pelorin
