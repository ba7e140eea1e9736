// The main window on Windows, made with the Win32 API: an edit box, the three
// buttons "清空", "获取" and "复制", and a status bar whose first part (50
// pixels) holds "状态：". "获取" runs the relink workflow over the edit
// box's text; the window is its Ui.
//
// Sizes and positions in pixels at 96 DPI, scaled by the DPI of the window's
// monitor (and again when it changes): window 342 x 262 at (50, 50), frame
// included; edit box 312 x 144 at (16, 0); buttons 88 x 36 at (16, 157),
// (120, 157), (224, 157); status bar along the bottom edge, its first part
// 50 wide; the system's message font.
//
// Files and folders dropped on the window have their articles relinked in
// place, the status bar counting articles and pictures, and the report shown
// at the end.
//
// During a run "获取" is disabled and the window keeps handling messages
// (the run waits through the Win32 message pump). Closing the window during a
// run asks the run to stop at its next wait; the window goes away when the
// run has ended.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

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

namespace pelorin::winui {

class MainWindow final : public Ui {
 public:
  // The window owns what its runs work with (the store of config's account,
  // downloads, the picture folder, the journal shared with the command
  // line's runs), made when the window is. pump (the
  // window's message pump) and clock must outlive the window. startText (a
  // text) goes into the edit box. The window is created hidden; Show shows
  // it. valid() is false when the system refused to create it.
  MainWindow(const Config& config, std::string pictureFolder, platform::MessagePump& pump,
             const platform::Clock& clock, const std::string& startText);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  bool valid() const { return window_ != nullptr; }
  void Show();

  // Ui
  const std::string& EditText() override;
  void SetEditText(std::string text) override;
  void SetStatus(const std::string& text) override;
  void SetClipboard(const std::string& text) override;
  void Beep() override;
  void ShowFinalMessage(const std::string& message, bool allRelinked) override;
  // The report of a whole-site run, in the report dialog (report_dialog.h).
  void ShowSiteReport(const std::string& report) override;
  void SetRunning(bool running) override;
  bool QuitRequested() override;

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void CreateControls(const std::string& startText);
  // Places and sizes the controls and sets their font for dpi_.
  void Layout();
  // A size given for 96 DPI, at the window's DPI.
  int Scale(int pixelsAt96) const;
  void OnFetch();  // 按钮1 "获取"
  void OnClear();  // 按钮2 "清空"
  void OnCopy();   // 按钮3 "复制"
  // Files and folders dropped on the window: their articles relinked in
  // place (Relinker::RelinkArticles); a beep while a run is in progress.
  void OnDrop(HDROP drop);
  void OnClose();

  HWND window_ = nullptr;
  // Controls, named as the program's documents name them; owned by the window.
  HWND 编辑框1 = nullptr;
  HWND 按钮1 = nullptr;
  HWND 按钮2 = nullptr;
  HWND 按钮3 = nullptr;
  HWND 状态条1 = nullptr;
  HFONT font_ = nullptr;  // owned
  int dpi_ = 96;

  platform::MessagePump& pump_;
  std::unique_ptr<ProgramServices> services_;
  std::unique_ptr<Relinker> relinker_;
  // The edit box's text as EditText last read it.
  std::string editText_;
  bool closeWhenRunEnds_ = false;
};

// Runs the window until it is closed; returns the exit status of the process.
int RunWindow(const Config& config, const std::string& startText);

}  // namespace pelorin::winui
