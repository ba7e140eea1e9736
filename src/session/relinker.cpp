#include "session/relinker.h"

#include "article/front_matter.h"
#include "session/messages.h"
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

}  // namespace

Relinker::Relinker(Ui& ui, RunParts parts, Config config, RunEvents* listener, LinkReading reading)
    : ui_(ui),
      parts_(parts),
      config_(std::move(config)),
      listener_(listener),
      reading_(std::move(reading)) {}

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
  // Only the links are kept during the transfers, not a copy of the text.
  RunParts parts = parts_;
  const std::string text = ui_.EditText();
  if (parts.articleUrl.empty()) parts.articleUrl = ArticleUrlOf(text);
  report = RelinkRun(parts, PublicDomain(config_)).RunLinks(ArticleLinks(text, reading_), words);
  if (report.end == RelinkReport::End::kQuit) return report;
  // When links were found, the edit box and the clipboard get the result,
  // even when nothing moved: the clipboard then matches the edit box.
  if (report.end == RelinkReport::End::kFinished && !report.links.empty()) {
    // The text is read now, so edits made during the transfers are kept; its
    // links are found again, and only they are rewritten.
    ui_.SetEditText(RewriteArticle(ui_.EditText(), reading_, RelinkedPairs(report)));
    ui_.SetClipboard(ui_.EditText());
  }
  report.message = FinalMessage(report);
  ui_.Beep();
  ui_.ShowRunReport(report);
  return report;
}

void Ui::ShowRunReport(const RelinkReport& report) {
  ShowFinalMessage(FinalMessage(report),
                   report.end == RelinkReport::End::kFinished && report.kept == 0);
}

}  // namespace pelorin
