// The main window: an edit box, the three buttons "清空", "获取" and "复制",
// and a two-part status bar whose first part holds "状态：". "获取" runs the
// relink workflow over the edit box's text; the window is its Ui.
//
// Sizes and positions are fixed (pixels): window 342 x 262 at (50, 50); edit
// box 312 x 144 at (16, 0); buttons 88 x 36 at (16, 157), (120, 157),
// (224, 157); status bar first part 50 wide.
//
// Files and folders dropped on the window have their articles relinked in
// place (Relinker::RelinkArticles), the status bar counting articles and
// pictures, and the report shown at the end.
//
// During a run "获取" is disabled and the window keeps handling events.
// Closing the window during a run asks the run to stop at its next wait; the
// window goes away when the run has ended. What the program put on the
// clipboard stays there after it ends (handed to the clipboard manager).
#pragma once

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/message_pump.h"
#include "run/relink.h"
#include "session/config.h"
#include "session/relink_services.h"
#include "session/relinker.h"
#include "session/ui.h"

namespace pelorin::gui {

// A text (GB18030) as a wxString, and back. Explicit, through UTF-8: a
// wxString built from a char* in the C locale loses every non-ASCII text.
wxString TextToWx(const std::string& text);
std::string WxToText(const wxString& text);

class MainWindow final : public wxFrame, public Ui {
 public:
  // The window owns what its runs work with (the store of config's account,
  // downloads, the picture folder), made when the window is. pump (the
  // window's event pump) and clock must outlive the window. startText (a
  // text) goes into the edit box.
  MainWindow(const Config& config, std::string pictureFolder, platform::MessagePump& pump,
             const platform::Clock& clock, const std::string& startText);
  ~MainWindow() override;

  // Ui
  const std::string& EditText() override;
  void SetEditText(std::string text) override;
  void SetStatus(const std::string& text) override;
  void SetClipboard(const std::string& text) override;
  void Beep() override;
  void ShowFinalMessage(const std::string& message, bool allRelinked) override;
  // "ok" in a message box when every link was relinked; otherwise the report
  // in Chinese in a dialog of fixed size whose list of kept links scrolls
  // and can be copied whole; a picture folder that cannot be made in a
  // message box, in Chinese. Missing settings show the account check's
  // findings; when the storage service refused an upload's credentials
  // (401), the report is followed by the offer to check the account.
  void ShowRunReport(const RelinkReport& report) override;
  // The report of a whole-site run in the dialog of kept links.
  void ShowSiteReport(const std::string& report) override;
  void SetRunning(bool running) override;
  bool QuitRequested() override;

  // Relinks the articles of paths (files and folders dropped on the window,
  // UTF-8) in place; a beep while a run is in progress.
  void RelinkDropped(const std::vector<std::string>& paths);

 private:
  void OnFetch(wxCommandEvent& event);  // 按钮1 "获取"
  void OnClear(wxCommandEvent& event);  // 按钮2 "清空"
  void OnCopy(wxCommandEvent& event);   // 按钮3 "复制"
  void OnClose(wxCloseEvent& event);

  // Controls, named as the program's documents name them; owned by wx.
  wxTextCtrl* 编辑框1 = nullptr;
  wxButton* 按钮1 = nullptr;
  wxButton* 按钮2 = nullptr;
  wxButton* 按钮3 = nullptr;
  wxStatusBar* 状态条1 = nullptr;

  // A dialog of fixed size with text's first line above the rest, which
  // scrolls and can be copied whole.
  void ShowReportDialog(const wxString& title, const std::string& text);

  // Asks whether to check the account after the service refused an upload,
  // and checks it when the user agrees.
  void OfferAccountCheck();

  Config config_;
  platform::MessagePump& pump_;
  std::unique_ptr<ProgramServices> services_;
  std::unique_ptr<Relinker> relinker_;
  bool closeWhenRunEnds_ = false;
  // The edit box's text as EditText last read it.
  std::string editText_;
};

// Runs the window until it is closed; returns the exit status of the
// process. argc/argv go to wx (its own options such as --display).
int RunWindow(int argc, char** argv, const Config& config, const std::string& startText);

}  // namespace pelorin::gui
