// The session of a front end with a Ui (the window, the command line)
// around a relink run: the edit box, the status texts, the clipboard, the
// beep and the final message.
//
// Texts are GB18030 bytes.
#pragma once

#include <string>
#include <vector>

#include "article/article_links.h"
#include "run/relink.h"
#include "session/config.h"
#include "session/site_run.h"
#include "session/ui.h"

namespace pelorin {

// Runs relink runs for a front end with a Ui (the window, the command line),
// one at a time: reads the edit box at the start, words the run's events as
// the status texts below, writes the edit box and the clipboard at the end,
// beeps and shows the run's report (Ui::ShowRunReport).
class Relinker {
 public:
  // ui and every part must outlive the Relinker. listener, when given, hears
  // the run's events too (after the status texts are shown), so that a front
  // end can word them its own way; it must outlive the Relinker. reading
  // says how the text's links are found (and rewritten): by default every
  // web link of the whole text, as the window has it; the pictures the
  // text holds itself too when config.dataUris says so.
  Relinker(Ui& ui, RunParts parts, Config config, RunEvents* listener = nullptr,
           LinkReading reading = {});

  Relinker(const Relinker&) = delete;
  Relinker& operator=(const Relinker&) = delete;

  // One run over the current text of the edit box. Refused (and returns at
  // once) while another run is in progress. When settings are missing, tells
  // the user which instead of running.
  RelinkReport RelinkPictures();

  // One whole-site run (session/site_run.h) over paths (files and folders,
  // UTF-8: what was dropped on the window), its articles rewritten in place,
  // with the journal held for the run as the command line's in-place run
  // holds it. Refused while another run is in progress. Meanwhile the status
  // counts articles and pictures (SiteStatusText); at the end the report
  // (SiteReportText) is shown. When settings are missing, or the journal
  // cannot be had, tells the user instead of running. Returns the result
  // (end kQuit and no articles when nothing ran).
  SiteResult RelinkArticles(const std::vector<std::string>& paths);

  bool Running() const { return running_; }

 private:
  class RunningGuard;

  Ui& ui_;
  RunParts parts_;
  Config config_;
  RunEvents* listener_;
  LinkReading reading_;
  bool running_ = false;
};

}  // namespace pelorin
