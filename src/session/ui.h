// The user interface as the relink run sees it: the edit box, the status
// text, the clipboard, the beep and the final message. The window and the
// command line each implement it; the run cannot tell which one it talks to.
//
// Every text crossing this interface is a text (GB18030 bytes); a front end
// converts at its own edge. All calls come from the thread that runs the
// workflow.
#pragma once

#include <string>

namespace pelorin {

struct RelinkReport;

class Ui {
 public:
  virtual ~Ui() = default;

  // The current text of the edit box (for the command line: its input). The
  // reference stays good until the next call on this object; a long article
  // is not copied to be read.
  virtual const std::string& EditText() = 0;
  // Replaces the text of the edit box with text, which it takes (for the
  // command line: its output).
  virtual void SetEditText(std::string text) = 0;
  // Shows a progress text (the status bar's second part).
  virtual void SetStatus(const std::string& text) = 0;
  // Puts text on the clipboard, replacing what was there; a clipboard that
  // cannot be opened is left alone.
  virtual void SetClipboard(const std::string& text) = 0;
  // The default beep.
  virtual void Beep() = 0;
  // Shows the message that ends a run and returns when the user has seen it
  // (the window waits for its message box to be closed). allRelinked tells
  // whether the message is the plain "ok".
  virtual void ShowFinalMessage(const std::string& message, bool allRelinked) = 0;
  // Shows the end of a run that went through (report.end kFinished), found
  // no picture folder (kNoFolder) or was not made for missing settings
  // (kNotConfigured; report.message says which) and returns when the user
  // has seen it. The default shows FinalMessage of the report through
  // ShowFinalMessage.
  virtual void ShowRunReport(const RelinkReport& report);
  // Shows the report of a whole-site run (SiteReportText: a summary line,
  // then the kept links and skipped articles, one a line) and returns when
  // the user has seen it. The default shows it through ShowFinalMessage.
  virtual void ShowSiteReport(const std::string& report);
  // Tells the front end that a run starts (true) or has ended (false), so
  // that it can disable its "获取" command in between.
  virtual void SetRunning(bool running) = 0;
  // True once the user has asked to quit (the window was closed): the run
  // stops at its next wait without touching the edit box or the clipboard.
  virtual bool QuitRequested() = 0;
};

}  // namespace pelorin
