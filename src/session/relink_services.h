// The program's side of a relink run: the picture folder on disk, downloads
// over the network, waits through a message pump, time-stamp names from a
// clock, and the bundle of them (with the store) that a front end owns.
#pragma once

#include <memory>
#include <random>
#include <string>

#include "platform/clock.h"
#include "platform/http_transport.h"
#include "platform/message_pump.h"
#include "platform/transfer_runner.h"
#include "run/relink.h"
#include "run/transfer_engine.h"
#include "session/config.h"
#include "session/stores.h"
#include "storage/object_store.h"

namespace pelorin {

// The picture folder of a run, an absolute path:
//   - config.pictureDir when set (made absolute against the current folder);
//   - otherwise the folder "png" beside the program (programFolder) when it
//     can be written (it exists and is writable, or programFolder is
//     writable so it can be made);
//   - otherwise $XDG_CACHE_HOME/pelorin/png ($HOME/.cache/pelorin/png when
//     XDG_CACHE_HOME is unset or empty, %LOCALAPPDATA%\pelorin\png when
//     HOME is too (Windows); /tmp/pelorin-png as a last resort).
std::string ChoosePictureFolder(const Config& config, const Environment& env,
                                const std::string& programFolder);

// The journal's usual place: $XDG_DATA_HOME/pelorin/journal.sqlite, else
// $HOME/.local/share/pelorin/journal.sqlite, else (Windows)
// %LOCALAPPDATA%\pelorin\journal.sqlite, each taken only when the variable
// holds an absolute path of this system; the empty text when none does.
std::string DefaultJournalPath(const Environment& env);

// The scope of config's store in a journal (StoreScope, session/stores.h).
std::string JournalScope(const Config& config);

// The picture folder on disk: a folder path (absolute, see
// ChoosePictureFolder) and the files in it. Prepare moves only files named as
// a run names its pictures (14 digits, optionally "_" and a number, ".png")
// to the trash, and does that only for an absolute local path other than the
// root and while no other run holds the folder (a lock on the folder shared
// by the runs of every process). Claim creates the file (ClaimNewFile).
class DiskPictureFolder final : public PictureFolder {
 public:
  explicit DiskPictureFolder(std::string path) : path_(std::move(path)) {}

  std::unique_ptr<FolderHold> Prepare() override;
  FileClaim Claim(const std::string& name) override;
  Result Write(const std::string& name, const std::string& bytes) override;
  Result Read(const std::string& name, std::string& bytes) override;
  bool Rename(const std::string& from, const std::string& to) override;
  void Remove(const std::string& name) override;
  std::string PathOf(const std::string& name) const override;

 private:
  std::string path_;
};

// Names pictures by the local time of clock.
class LocalTimeStamps final : public RunClock {
 public:
  explicit LocalTimeStamps(const platform::Clock& clock) : clock_(clock) {}
  std::string TimeStamp() override;
  std::string TimeStamp24() override;

 private:
  const platform::Clock& clock_;
};

// Dispatches pump's waiting events; false once the user asked to quit, which
// aborts the transfer in progress. For transports' wait hooks.
platform::WaitHook KeepResponsive(platform::MessagePump& pump);

// What a front end owns for its runs: the store of the configuration, made
// by makeStore (MakeObjectStore: the configured backend; its requests keep
// the front end responsive through pump, clock dates its tokens), the
// downloads, the picture folder and the run clock. pump and clock must
// outlive it.
//
// The run's transfers go through a TransferEngine over the platform's
// runner (several at once within config's jobs, pace and retries; one after
// another, each followed by the pace, when jobs is 1); its waits keep the
// front end responsive through pump.
class ProgramServices {
 public:
  ProgramServices(const Config& config, std::string pictureFolder, platform::MessagePump& pump,
                  const platform::Clock& clock, const StoreMaker& makeStore = MakeObjectStore);
  ~ProgramServices();
  ProgramServices(const ProgramServices&) = delete;
  ProgramServices& operator=(const ProgramServices&) = delete;

  // Runs from now on consult and fill journal (see RunParts::journal).
  void UseJournal(std::unique_ptr<PictureJournal> journal) { journal_ = std::move(journal); }

  // The run's parts, named and with downloads as config says (keys,
  // Referer rules, User-Agent).
  RunParts parts();

 private:
  std::unique_ptr<PictureJournal> journal_;
  std::unique_ptr<ObjectStore> store_;
  DiskPictureFolder folder_;
  LocalTimeStamps runClock_;
  std::unique_ptr<platform::TransferRunner> runner_;
  std::mt19937 random_;
  std::unique_ptr<TransferEngine> engine_;
  KeyPattern keys_;
  RefererRules referers_;
  std::string userAgent_;
};

// The engine's limits from config: jobs, pace and retries as set, at most
// 2 downloads at once from one host; jobs 1 is the one-after-another run.
TransferLimits LimitsOf(const Config& config);

}  // namespace pelorin
