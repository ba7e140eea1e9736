#include "session/relinker.h"

#include <chrono>

#include "article/front_matter.h"
#include "session/messages.h"
#include "session/relink_services.h"
#include "session/sqlite_journal.h"
#include "session/stores.h"
#include "session/wording.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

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

// The status bar of a whole-site run: articles found, pictures done of all
// (a picture is done when it is uploaded, or kept at its download).
class SiteStatus final : public SiteEvents {
 public:
  explicit SiteStatus(Ui& ui) : ui_(ui) {}
  void ArticlesFound(int count) override {
    articles_ = count;
    Show();
  }
  void LinksFound(int count) override {
    pictures_ = count;
    Show();
  }
  void Downloaded(int, int, const LinkOutcome& link) override {
    if (link.state == LinkOutcome::State::kKept) ++done_;
    Show();
  }
  void Uploaded(const LinkOutcome&) override {
    ++done_;
    Show();
  }
  bool QuitRequested() override { return ui_.QuitRequested(); }

 private:
  void Show() { ui_.SetStatus(SiteStatusText(articles_, done_, pictures_)); }
  Ui& ui_;
  int articles_ = 0;
  int pictures_ = 0;
  int done_ = 0;
};

// How long a window's whole-site run waits for another run's hold on the
// journal (as the command line's does).
constexpr std::chrono::milliseconds kJournalWait{2000};

}  // namespace

// The run is in progress from the guard's making until it goes, on every
// path out.
class Relinker::RunningGuard {
 public:
  explicit RunningGuard(Relinker& relinker) : r_(relinker) {
    r_.running_ = true;
    r_.ui_.SetRunning(true);
  }
  ~RunningGuard() {
    r_.running_ = false;
    r_.ui_.SetRunning(false);
  }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;

 private:
  Relinker& r_;
};

Relinker::Relinker(Ui& ui, RunParts parts, Config config, RunEvents* listener, LinkReading reading)
    : ui_(ui),
      parts_(parts),
      config_(std::move(config)),
      listener_(listener),
      reading_(std::move(reading)) {
  // The setting holds for the window's pasted text too.
  reading_.dataUris = reading_.dataUris || config_.dataUris;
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
    report.message = Utf8ToText(MissingMessage(missing));
    ui_.ShowRunReport(report);
    return report;
  }

  const RunningGuard guard(*this);

  StatusWords words(ui_, listener_);
  // Only the links are kept during the transfers, not a copy of the text
  // (an article can be tens of megabytes).
  RunParts parts = parts_;
  std::vector<FoundLink> links;
  {
    const std::string& text = ui_.EditText();
    if (parts.articleUrl.empty()) parts.articleUrl = ArticleUrlOf(text);
    links = ArticleLinks(text, reading_);
  }
  report = RelinkRun(parts, PublicDomain(config_)).RunLinks(std::move(links), words);
  if (report.end == RelinkReport::End::kQuit) return report;
  // When links were found, the edit box and the clipboard get the result,
  // even when nothing moved: the clipboard then matches the edit box.
  if (report.end == RelinkReport::End::kFinished && !report.links.empty()) {
    // The text is read now, so edits made during the transfers are kept; its
    // links are found again, and only they are rewritten. With nothing moved
    // the text stays as it is.
    const auto pairs = RelinkedPairs(report);
    if (!pairs.empty()) ui_.SetEditText(RewriteArticle(ui_.EditText(), reading_, pairs));
    ui_.SetClipboard(ui_.EditText());
  }
  report.message = FinalMessage(report);
  ui_.Beep();
  ui_.ShowRunReport(report);
  return report;
}

SiteResult Relinker::RelinkArticles(const std::vector<std::string>& paths) {
  SiteResult result;
  result.end = SiteResult::End::kQuit;
  if (running_) return result;
  std::vector<std::string> missing = MissingForRelink(config_);
  if (!missing.empty()) {
    RelinkReport report;
    report.end = RelinkReport::End::kNotConfigured;
    report.message = Utf8ToText(MissingMessage(missing));
    ui_.ShowRunReport(report);
    return result;
  }
  const std::string journalPath = DefaultJournalPath(ProcessEnvironment());
  JournalOpen opened;
  if (!journalPath.empty())
    opened = SqliteJournal::Open(journalPath, JournalScope(config_), kJournalWait);
  if (opened.state != JournalOpen::State::kOpen) {
    ui_.ShowFinalMessage(JournalProblemText(journalPath, opened), false);
    return result;
  }

  {
    const RunningGuard guard(*this);
    SiteOptions options;
    options.tree.paths = paths;
    options.command = "pelorin window";
    SiteStatus status(ui_);
    result = RunSite(options, config_, parts_, opened.journal.get(), status);
  }
  if (result.end == SiteResult::End::kQuit) return result;
  ui_.Beep();
  if (result.end == SiteResult::End::kNoFolder) {
    ui_.ShowRunReport(result.report);
  } else {
    ui_.ShowSiteReport(SiteReportText(result));
  }
  return result;
}

void Ui::ShowSiteReport(const std::string& report) {
  ShowFinalMessage(report, false);
}

void Ui::ShowRunReport(const RelinkReport& report) {
  ShowFinalMessage(FinalMessage(report),
                   report.end == RelinkReport::End::kFinished && report.kept == 0);
}

}  // namespace pelorin
