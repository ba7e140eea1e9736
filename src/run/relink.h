// The relink run: collect the links of a text, download each picture into
// the picture folder, upload each to the store and rewrite the text so that
// every moved link points at its public copy.
//
// RelinkRun is the run itself: a text in, a report (with the rewritten text)
// out, its progress told as RunEvents; it works with the parts it is given
// (a TransferEngine, an ObjectStore, a PictureFolder, a RunClock) and knows no
// front end. The session around it (session/relinker.h) gives it to the
// window and the command line.
//
// Soundness rules of a run:
//   - every link is paired with its own downloaded file; a picture's name is
//     claimed in the folder (created there, failing when the name exists) the
//     moment it is chosen, so runs sharing the folder never write or upload
//     each other's files; files in the folder that the run did not write are
//     never uploaded;
//   - the folder's names are time stamps ending in ".png" whatever the
//     picture is (the claim is made before the bytes are known); a key
//     takes the extension of the kind the bytes are (time keys: the claimed
//     name's stem and that extension, so 20240315143005.png holding a JPEG
//     is stored as 20240315143005.jpg);
//   - two different pictures of a run never get the same key: a key that
//     another picture of the run took, or that the store holds with other
//     bytes, moves on to the next fresh name ("_2", "_3"...), except under
//     content keys, where the same key means the same bytes;
//   - each distinct address is downloaded and uploaded once; every
//     occurrence of it points at that one copy;
//   - with a journal, an address it knows is not downloaded, and bytes it
//     knows are not uploaded: the link points at the copy it names; every
//     picture uploaded is recorded the moment its upload succeeds;
//   - a link whose download fails (no response, status other than 2xx, empty
//     body, body over the size cap, body that is not a picture) or whose
//     upload fails is kept as it was and reported with the reason;
//   - the text is rewritten in one pass over its links (RewriteLinks in
//     article/links.h): a link is replaced whole, and only when its address as
//     written (case-sensitive) is one the run relinked, so an address that
//     begins a longer one, or sits inside another, never rewrites it;
//   - links already on the public download domain are left alone, and so
//     are links whose host the run's HostChoice does not choose;
//   - a local picture (a file:// address, article/article_links.h) is read
//     from its file instead of downloaded, and known to the journal by its
//     bytes only: the file may have changed since;
//   - a picture the article holds itself (a FoundLink with data) is decoded
//     instead of downloaded, and known to the journal by its bytes only;
//   - a picture folder that cannot be made ends the run before any transfer;
//   - when links were found, the edit box and the clipboard both receive the
//     result, also when none of them could be moved;
//   - the final message is "ok" only when every link was relinked;
//   - one run at a time: a second RelinkPictures during a run is refused;
//   - when the user quits during a run, the run ends at its next wait
//     without touching the edit box or the clipboard.
//
// Texts are GB18030 bytes, byte buffers are std::string.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "article/links.h"
#include "run/host_choice.h"
#include "run/key_pattern.h"
#include "run/picture_journal.h"
#include "run/referer_rules.h"
#include "run/transfer_engine.h"  // FetchResult
#include "storage/object_store.h"
#include "util/folders.h"  // FileClaim
#include "util/result.h"

namespace pelorin {

// A run's hold on the picture folder, from its preparation to the end of the
// run. While a run holds the folder, no other run's preparation touches its
// files.
class FolderHold {
 public:
  virtual ~FolderHold() = default;
};

// The folder a run downloads its pictures into, by file name. The program's
// is DiskPictureFolder (session/relink_services.h); tests use one in memory.
class PictureFolder {
 public:
  virtual ~PictureFolder() = default;
  // Creates the folder when it is missing and holds it for one run: the
  // returned hold keeps other runs' preparations away from this run's files
  // until it is destroyed. When no other run holds the folder, the pictures
  // of earlier runs (files with the run's time-stamp names) go away first;
  // other files stay. Null when the folder cannot be used.
  virtual std::unique_ptr<FolderHold> Prepare() = 0;
  // Creates the file name, empty, in one step that fails when anything of
  // that name exists already, so that of several runs claiming one name
  // exactly one gets kClaimed. kTaken when the name exists; kFailed when the
  // file cannot be made.
  virtual FileClaim Claim(const std::string& name) = 0;
  // Writes bytes as the file name, replacing it. On failure no file of that
  // name is left (kLocalFile).
  virtual Result Write(const std::string& name, const std::string& bytes) = 0;
  // The bytes of the file name (kLocalFile when it cannot be read).
  virtual Result Read(const std::string& name, std::string& bytes) = 0;
  // Renames the file from to the name to, replacing a file of that name;
  // false when it could not.
  virtual bool Rename(const std::string& from, const std::string& to) = 0;
  // Removes the file name; nothing happens when there is none.
  virtual void Remove(const std::string& name) = 0;
  // Where the folder or one of its files is, for people: the folder's path
  // for the empty name.
  virtual std::string PathOf(const std::string& name) const = 0;
};

// The time stamps that name the pictures of a run.
class RunClock {
 public:
  virtual ~RunClock() = default;
  // The local time as 14 digits, yyyyMMddHHmmss, the hour as the user's
  // clock shows it (01 to 12 on a 12-hour clock).
  virtual std::string TimeStamp() = 0;
  // The same on the 24-hour clock, whatever the user's: the time fields of
  // key patterns.
  virtual std::string TimeStamp24() { return TimeStamp(); }
};

// Everything a run works with; each must outlive the run. Every transfer
// goes through the engine, within its limits (run/transfer_engine.h): with
// one job, one after another with the pace after each, as the window's run
// has always gone; with more, several at once. The store lists taken names
// and gives public addresses; the engine uploads to the same store.
struct RunParts {
  ObjectStore& store;
  PictureFolder& folder;
  RunClock& clock;
  TransferEngine& engine;
  // What earlier runs stored, for this store; null: every picture is moved.
  // The run asks it before each download (an address already moved is
  // relinked to its copy), before each upload (the same bytes stored already
  // are relinked to that copy) and records each picture it stores.
  PictureJournal* journal = nullptr;
  // How stored pictures are named (run/key_pattern.h).
  KeyPattern keys{};
  // The Referer each download sends (run/referer_rules.h); a download
  // refused with 403 that no rule covers goes once more with the picture's
  // own site as Referer.
  RefererRules referers{};
  // The address of the article being relinked, for the rule "article";
  // empty: unknown. When the pictures come from several articles,
  // articleOf gives the article of a picture's address (fetchAddress), and
  // articleUrl stands for those it does not name.
  std::string articleUrl{};
  std::map<std::string, std::string> articleOf{};
  // The User-Agent of downloads; empty: the downloader's own.
  std::string userAgent{};
  // The hosts whose pictures move; the others' links are kSkipped.
  HostChoice hosts = {};
};

// What became of one link.
struct LinkOutcome {
  // kSkipped: its host is not one the run moves pictures from.
  enum class State { kRelinked, kKept, kAlreadyHosted, kSkipped, kNotRun };
  // Why a link was kept.
  enum class Why {
    kNone,
    kNoResponse,    // the download got no response; detail may say why
    kHttpStatus,    // the download's status was not 2xx (status)
    kEmptyBody,     // the download's body was empty
    kOverCap,       // the download's body was over the size cap
    kNotPicture,    // the download's body is not a picture
    kCannotWrite,   // the picture file could not be written (detail: path)
    kUploadFailed,  // the upload failed; status (0: no reply) and detail
    kUnreadable,    // a local picture's file cannot be read (detail: why)
    kBadData,       // a data: picture cannot be decoded (detail: why)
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
  // Why the link was kept (kKept only), as facts that front ends word
  // (KeptReasonText in session/wording.h).
  Why why = Why::kNone;
  int status = 0;
  std::string detail;
  // The size of the download's body (0 before the download, or without a
  // response).
  std::uint64_t bytes = 0;
  State state = State::kNotRun;
  // The Referer the last download of the link sent (empty: none), and
  // whether it was the second try with the picture's own site as Referer
  // after a 403 without one.
  std::string referer;
  bool refererFallback = false;
  // How many times the link's transfers were tried: 1, plus one for every
  // request of its download or upload that was sent again; 0 when nothing
  // was sent.
  int attempts = 0;
  // How a kRelinked link got its copy without an upload of its own: the
  // journal knew its address, or knew the same bytes.
  enum class Reuse { kNone, kAddress, kContent };
  Reuse reused = Reuse::kNone;
};

// What one run did.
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
  // The run's text with every relinked link rewritten (the text as given
  // when none was).
  std::string text;
  // The message shown at the end ("ok" when every link was relinked).
  std::string message;
  // The picture folder that could not be made (kNoFolder only; a native
  // path).
  std::string folder;
};

// What a run tells while it goes; a front end words it (the window and the
// command line with the status texts below). Called on the run's thread.
class RunEvents {
 public:
  virtual ~RunEvents() = default;
  // count distinct addresses to move were found in the text (those the
  // journal knows already are not counted: they are not transferred).
  virtual void LinksFound(int /*count*/) {}
  // The index-th of count downloads is over (link says how it went).
  virtual void Downloaded(int /*index*/, int /*count*/, const LinkOutcome& /*link*/) {}
  // Every download is over.
  virtual void DownloadsDone() {}
  // An upload is over: link is kRelinked with its new address, or kKept
  // with the reason.
  virtual void Uploaded(const LinkOutcome& /*link*/) {}
  // True once the user asked to stop: the run ends at its next step.
  virtual bool QuitRequested() { return false; }
};

// The relink run itself, without a front end: the links of a text are
// collected, each picture downloaded into the folder, uploaded to the store
// and its link rewritten (see the soundness rules above).
class RelinkRun {
 public:
  // domain: the public download domain (links on it are left alone).
  RelinkRun(RunParts parts, std::string domain);

  // One run over text. end is kFinished, kQuit (events asked to stop; links
  // tells how far it got) or kNoFolder (the folder cannot be used and there
  // was something to move: nothing was transferred, folder names it, text
  // is the text as given). message stays empty.
  RelinkReport Run(const std::string& text, RunEvents& events);

  // One run over links gathered elsewhere (the links of many texts, say),
  // as Run does over the links of a text; report.text stays empty and the
  // caller rewrites its texts from report.links.
  RelinkReport RunLinks(std::vector<FoundLink> found, RunEvents& events);

 private:
  struct State;
  // The downloads and uploads of one run on the engine (in relink.cpp).
  class Transfers;
  // What the download of links[index] gave, into its outcome: the picture
  // written as the claimed name (empty: none could be claimed) and the name
  // kept in names, or the link kept with the reason and the claim dropped.
  void KeepDownload(State& run, size_t index, const std::string& name, const FetchResult& fetched);
  // Moves the picture of links[index] on to the next free name after the
  // store refused its name as taken; false when it cannot.
  bool MoveToNextName(State& run, size_t index);
  // The next key to try for the picture of links[index] under the run's
  // naming (hash: its content hash). Under a pattern each call gives the
  // next fresh name that no other picture of the run took, and takes it.
  std::string NextKey(State& run, size_t index, const std::string& hash);
  // With a journal that knows the bytes of content hash: links the link to
  // their copy, records it and returns true.
  bool ReuseKnownContent(LinkOutcome& link, const std::string& hash, size_t size);
  // Records in the journal (when there is one) that link's picture is
  // stored under key.
  void RecordStored(const LinkOutcome& link, const std::string& key, const std::string& hash,
                    size_t size);
  // The link's outcome from its upload's result under name.
  void Settle(LinkOutcome& link, const Result& stored, const std::string& name);
  // Claims a name for the next picture in the folder (the time stamp, then
  // "_2", "_3", ... while taken in the folder or its stem known taken in the
  // store under any extension) by creating the file; the empty text when no
  // file can be created there.
  std::string ClaimPictureName(const State& run);
  // Adds to the stems known taken in the store those of every key that
  // begins with the current time stamp (one listing), so that a run following others of
  // the same second skips all their names at once. A listing that fails adds
  // nothing.
  void NoteNamesTakenInStore(State& run);

  RunParts parts_;
  std::string domain_;
  // The time stamp of the last name claimed and the suffix to try next
  // under it: names already claimed in this second are not tried again (a
  // thousand pictures in one second were a million tries).
  std::string claimStamp_;
  int claimNext_ = 1;
};

// The old and new address of every link that report relinked, in order.
std::vector<std::pair<std::string, std::string>> RelinkedPairs(const RelinkReport& report);

// text with every link that report relinked rewritten (RewriteLinks): only
// links whose address as written is one the run relinked change.
std::string RewriteText(const std::string& text, const RelinkReport& report);

}  // namespace pelorin
