// The program's side of a relink run: the one storage client, the picture
// folder, and the services a run uses (the picture downloader, uploads
// through the storage client, waits through the current message pump,
// time-stamp names from the current clock).
#ifndef PELORIN_APP_RELINK_SERVICES_H_
#define PELORIN_APP_RELINK_SERVICES_H_

#include <memory>
#include <string>

#include "app/config.h"
#include "app/relink.h"
#include "platform/http_transport.h"
#include "storage/storage_client.h"

namespace pelorin {

// The program's one storage client. main creates it before any front end
// runs; it is destroyed when the program ends. Front ends give it the account
// with ConfigureStorage before their first run.
extern std::unique_ptr<StorageClient> g_storage;

// Gives client the account and the hosts of config.
void ConfigureStorage(StorageClient& client, const Config& config);

// The picture folder of a run, an absolute path:
//   - config.pictureDir when set (made absolute against the current folder);
//   - otherwise the folder "png" beside the program (programFolder) when it
//     can be written (it exists and is writable, or programFolder is
//     writable so it can be made);
//   - otherwise $XDG_CACHE_HOME/pelorin/png ($HOME/.cache/pelorin/png when
//     XDG_CACHE_HOME is unset or empty; /tmp/pelorin-png as a last resort).
std::string ChoosePictureFolder(const Config& config, const Environment& env,
                                const std::string& programFolder);

// An address of a text (GB18030) as a URL to send: the text in UTF-8 with
// every byte of 0x80 or more, every control byte and the blank
// percent-escaped; existing escapes are kept.
std::string AddressToUrl(const std::string& address);

// The services of a real run. While transfers wait they dispatch window
// events through the current message pump and stop when it asks to quit.
// storage must outlive this object; its transport gets the wait hook for the
// lifetime of this object.
class ProgramServices final : public RelinkServices {
 public:
  explicit ProgramServices(StorageClient& storage);
  ~ProgramServices() override;
  ProgramServices(const ProgramServices&) = delete;
  ProgramServices& operator=(const ProgramServices&) = delete;

  FetchResult Fetch(const std::string& address) override;
  StoreResult Store(const std::string& path, const std::string& key) override;
  void Wait(std::chrono::milliseconds duration) override;
  std::string TimeStamp() override;
  std::unique_ptr<FolderHold> PrepareFolder(const std::string& folder) override;

 private:
  StorageClient& storage_;
  platform::WaitHook previousHook_;
  // Kept between downloads so that pictures from one host share connections.
  platform::HttpTransport downloads_;
};

}  // namespace pelorin

#endif  // PELORIN_APP_RELINK_SERVICES_H_
