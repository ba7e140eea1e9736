// The relink run: collect the links of the edit box's text, download each
// picture into the picture folder, upload each to the bucket and rewrite the
// text so that every moved link points at its public copy.
//
// Soundness rules of a run:
//   - every link is paired with its own downloaded file; a picture's name is
//     claimed in the folder (created there, failing when the name exists) the
//     moment it is chosen, so runs sharing the folder never write or upload
//     each other's files; files in the folder that the run did not write are
//     never uploaded;
//   - each distinct address is downloaded and uploaded once; every
//     occurrence of it points at that one copy;
//   - a link whose download fails (no response, status other than 2xx, empty
//     body, body over the size cap, body that is not a picture) or whose
//     upload fails is kept as it was and reported with the reason;
//   - the text is rewritten in one pass over its links (RewriteLinks in
//     app/links.h): a link is replaced whole, and only when its address as
//     written (case-sensitive) is one the run relinked, so an address that
//     begins a longer one, or sits inside another, never rewrites it;
//   - links already on the public download domain are left alone;
//   - when links were found, the edit box and the clipboard both receive the
//     result, also when none of them could be moved;
//   - the final message is "ok" only when every link was relinked;
//   - one run at a time: a second RelinkPictures during a run is refused;
//   - when the user quits during a run, the run ends at its next wait
//     without touching the edit box or the clipboard.
//
// Texts are GB18030 bytes, byte buffers are std::string.
#ifndef PELORIN_APP_RELINK_H_
#define PELORIN_APP_RELINK_H_

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/config.h"
#include "app/ui.h"

namespace pelorin {

// What one download gave.
struct FetchResult {
  // A response came (any status). False: no response, see error.
  bool responded = false;
  int status = 0;
  // Response body, bytes.
  std::string body;
  // The body was larger than the downloader's cap and was cut off.
  bool overCap = false;
  // Why no (usable) response came, when there is a reason to tell.
  std::string error;
};

// What one upload gave.
struct StoreResult {
  bool ok = false;
  // Why it failed, when ok is false: the transport error when no reply came,
  // the service's message otherwise; empty when nothing tells.
  std::string error;
  // The bucket already holds another object under the key (an earlier run
  // took the same name); another name may succeed.
  bool keyTaken = false;
  // The HTTP status of the service's failing reply; 0 when no reply came.
  int status = 0;
};

// A run's hold on the picture folder, from its preparation to the end of the
// run. While a run holds the folder, no other run's preparation touches its
// files.
class FolderHold {
 public:
  virtual ~FolderHold() = default;
};

// The outside world of a run other than the Ui: network, folders, waiting
// and the clock. The program's implementation is MakeRelinkServices
// (app/relink_services.h); tests substitute fakes.
class RelinkServices {
 public:
  virtual ~RelinkServices() = default;
  // Downloads address (a text, as cut from the link).
  virtual FetchResult Fetch(const std::string& address) = 0;
  // Uploads the file at path (a native path) to the bucket under key (a
  // text).
  virtual StoreResult Store(const std::string& path, const std::string& key) = 0;
  // Waits duration while the front end stays responsive (window events are
  // dispatched). Returns early when the user quits.
  virtual void Wait(std::chrono::milliseconds duration) = 0;
  // The local time as 14 digits, yyyyMMddHHmmss.
  virtual std::string TimeStamp() = 0;
  // Creates the picture folder when it is missing and holds it for one run:
  // the returned hold keeps other runs' preparations away from this run's
  // files until it is destroyed. When no other run holds the folder, the
  // pictures of earlier runs (files with the run's time-stamp names) go to
  // the trash first; other files stay. Returns null when the folder does not
  // exist afterwards.
  virtual std::unique_ptr<FolderHold> PrepareFolder(const std::string& folder) = 0;
};

// What became of one link.
struct LinkOutcome {
  enum class State { kRelinked, kKept, kAlreadyHosted, kNotRun };
  // Why a link was kept.
  enum class Why {
    kNone,
    kNoResponse,   // the download got no response; detail may say why
    kHttpStatus,   // the download's status was not 2xx (status)
    kEmptyBody,    // the download's body was empty
    kOverCap,      // the download's body was over the size cap
    kNotPicture,   // the download's body is not a picture
    kCannotWrite,  // the picture file could not be written (detail: path)
    kUploadFailed  // the upload failed; status (0: no reply) and detail
  };
  // The address as the text spells it.
  std::string oldAddress;
  // The address downloaded: oldAddress with its character references
  // ("&amp;") decoded.
  std::string fetchAddress;
  // The public address of the uploaded copy (kRelinked only).
  std::string newAddress;
  // The picture file written for this link (empty when none was written).
  std::string file;
  // Why the link was kept (kKept only), in English words; why, status and
  // detail hold the same for front ends that word it themselves
  // (KeptReasonText).
  std::string reason;
  Why why = Why::kNone;
  int status = 0;
  std::string detail;
  State state = State::kNotRun;
};

// What one call of RelinkPictures did.
struct RelinkReport {
  enum class End {
    kFinished,       // the run went through; see links
    kRefused,        // another run was in progress; nothing done
    kNotConfigured,  // settings missing; message says which
    kNoFolder,       // the picture folder could not be made: nothing was
                     // transferred, the text and the clipboard are unchanged
    kQuit,           // the user quit during the run; nothing changed
  };
  End end = End::kFinished;
  std::vector<LinkOutcome> links;
  int relinked = 0;
  int kept = 0;
  // The message shown at the end ("ok" when every link was relinked).
  std::string message;
};

// Runs relink runs for one front end, one at a time.
class Relinker {
 public:
  // ui and services must outlive the Relinker. pictureFolder is the folder
  // the run fills (see ChoosePictureFolder).
  Relinker(Ui& ui, RelinkServices& services, Config config, std::string pictureFolder);

  Relinker(const Relinker&) = delete;
  Relinker& operator=(const Relinker&) = delete;

  // One run over the current text of the edit box. Refused (and returns at
  // once) while another run is in progress. When settings are missing, tells
  // the user which instead of running.
  RelinkReport RelinkPictures();

  bool Running() const { return running_; }

 private:
  struct Run;
  void DownloadPictures(Run& run);
  void RehostAndRewrite(Run& run);
  // Uploads the file at path under key; returns its public address, or the
  // empty text when the upload failed (stored tells why).
  std::string UploadPicture(const std::string& path, const std::string& key, StoreResult& stored);
  // Claims a name for the next picture in the folder (the time stamp, then
  // "_2", "_3", ... while taken in the folder or known taken in the bucket)
  // by creating the file; the empty text when no file can be created there.
  std::string ClaimPictureName(const Run& run);
  bool Quit();

  Ui& ui_;
  RelinkServices& services_;
  Config config_;
  std::string folder_;
  bool running_ = false;
};

// The progress routine handed to uploads; does nothing with its argument.
void IgnoreProgress(int percent);

// Status texts of a run.
std::string DownloadStatusText(int count, int index);  // 共发现N张图片，正在下载第 i张图片
std::string DownloadsDoneText();                       // 图片下载完成！
std::string UploadStatusText(const std::string& address);  // 上传至网盘：address

// "http://" + domain + "/" + the key percent-decoded (UTF-8 escapes recoded
// to the text's code page).
std::string PublicAddress(const std::string& domain, const std::string& key);

// True when address is on the public download domain (http or https,
// host[:port] equal to domain ignoring ASCII case, followed by "/" or the
// end).
bool IsOnDomain(const std::string& address, const std::string& domain);

// True when bytes begin like a picture file: PNG, JPEG, GIF, WebP, BMP, ICO,
// TIFF, AVIF/HEIC (ISO base media "ftyp" brands), or SVG (an XML or <svg
// text whose first element is svg).
bool LooksLikePicture(const std::string& bytes);

// The language of the texts a front end shows.
enum class Wording { kEnglish, kChinese };

// Why link was kept, worded for the front end.
std::string KeptReasonText(const LinkOutcome& link, Wording wording);

// The final message of a finished run: "ok" when every link was relinked
// (or there was none); otherwise how many were relinked and each kept
// address with its reason, one a line.
std::string FinalMessage(const RelinkReport& report, Wording wording = Wording::kEnglish);

}  // namespace pelorin

#endif  // PELORIN_APP_RELINK_H_
