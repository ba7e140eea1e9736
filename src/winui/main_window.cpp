#include "winui/main_window.h"

#include <commctrl.h>

#include <algorithm>
#include <cstring>

#include "platform/shell.h"
#include "platform/win32/wide.h"
#include "session/relink_services.h"
#include "session/sqlite_journal.h"
#include "session/wording.h"
#include "util/codepage.h"
#include "winui/message_pump.h"
#include "winui/report_dialog.h"

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

namespace pelorin::winui {
namespace {

constexpr wchar_t kClassName[] = L"PelorinMainWindow";
constexpr int kEditId = 100;
constexpr int kFetchId = 101;  // 按钮1
constexpr int kClearId = 102;  // 按钮2
constexpr int kCopyId = 103;   // 按钮3
constexpr int kStatusId = 104;

// A text (GB18030) as the system's wide string, and back.
std::wstring ToWide(const std::string& text) {
  const std::u16string wide = TextToWide(text, kCodePageGb18030);
  return std::wstring(wide.begin(), wide.end());
}

std::string FromWide(std::wstring_view wide) {
  return WideToText(std::u16string(wide.begin(), wide.end()), kCodePageGb18030);
}

// The edit box breaks lines at "\r\n" only: a lone "\n" is shown as one.
std::wstring WithWindowsLineBreaks(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) out += L'\r';
    out += text[i];
  }
  return out;
}

std::wstring WindowText(HWND control) {
  const int length = GetWindowTextLengthW(control);
  if (length <= 0) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int got = GetWindowTextW(control, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(got, 0)));
  return text;
}

HWND MakeControl(HWND parent, const wchar_t* kind, const wchar_t* text, DWORD style, int x, int y,
                 int width, int height, int id) {
  return CreateWindowExW(0, kind, text, WS_CHILD | WS_VISIBLE | style, x, y, width, height, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                         GetModuleHandleW(nullptr), nullptr);
}

// The dots per inch of window's monitor (of the screen before the window
// exists): the program is aware of each monitor's DPI (its manifest), so the
// system no longer stretches the window, and the sizes below, given for 96
// DPI, are scaled by it. GetDpiForWindow is looked up, as Windows 7 lacks it.
int DpiOf(HWND window) {
  using DpiForWindow = UINT(WINAPI*)(HWND);
  static const auto forWindow = reinterpret_cast<DpiForWindow>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (window != nullptr && forWindow != nullptr) {
    if (const UINT dpi = forWindow(window); dpi > 0) return static_cast<int>(dpi);
  }
  HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

bool RegisterWindowClass() {
  static const bool registered = [] {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // The program's own icon (resource 1 of pelorin.rc) when it has one.
    windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(1));
    if (windowClass.hIcon == nullptr) windowClass.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kClassName;
    return RegisterClassExW(&windowClass) != 0;
  }();
  return registered;
}

}  // namespace

MainWindow::MainWindow(const Config& config, std::string pictureFolder, platform::MessagePump& pump,
                       const platform::Clock& clock, const std::string& startText)
    : pump_(pump) {
  // The store gets the account when the window is made.
  services_ = std::make_unique<ProgramServices>(config, std::move(pictureFolder), pump, clock);
  // Pictures moved by any run, of the window or of the command line, are not
  // moved again. Without a journal the window moves every picture.
  if (const std::string journal = DefaultJournalPath(ProcessEnvironment()); !journal.empty()) {
    JournalOpen opened =
        SqliteJournal::Open(journal, JournalScope(config), {}, SqliteJournal::Access::kShared);
    if (opened.journal) services_->UseJournal(std::move(opened.journal));
  }
  relinker_ = std::make_unique<Relinker>(*this, services_->parts(), config);

  if (!RegisterWindowClass()) return;
  dpi_ = DpiOf(nullptr);
  window_ = CreateWindowExW(0, kClassName, L"Pelorin",
                            WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, Scale(50),
                            Scale(50), Scale(342), Scale(262), nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  if (window_ == nullptr) return;
  // The window may have opened on a monitor of another DPI.
  if (const int dpi = DpiOf(window_); dpi != dpi_) {
    dpi_ = dpi;
    SetWindowPos(window_, nullptr, 0, 0, Scale(342), Scale(262), SWP_NOMOVE | SWP_NOZORDER);
  }
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&MainWindow::Procedure));
  CreateControls(startText);
  // Files and folders dropped on the window arrive as WM_DROPFILES.
  DragAcceptFiles(window_, TRUE);
}

MainWindow::~MainWindow() {
  if (window_ != nullptr) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  if (font_ != nullptr) DeleteObject(font_);
}

void MainWindow::CreateControls(const std::string& startText) {
  编辑框1 = MakeControl(
      window_, L"EDIT", L"",
      WS_BORDER | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, 0, 0, 0,
      0, kEditId);
  SendMessageW(编辑框1, EM_SETLIMITTEXT, 0, 0);  // no limit but the system's
  按钮2 =
      MakeControl(window_, L"BUTTON", L"清空", WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0, kClearId);
  按钮1 =
      MakeControl(window_, L"BUTTON", L"获取", WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0, kFetchId);
  按钮3 = MakeControl(window_, L"BUTTON", L"复制", WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0, kCopyId);
  状态条1 = MakeControl(window_, STATUSCLASSNAMEW, L"", 0, 0, 0, 0, 0, kStatusId);
  Layout();
  SendMessageW(状态条1, SB_SETTEXTW, 0, reinterpret_cast<LPARAM>(L"状态："));
  SetEditText(startText);
}

void MainWindow::Layout() {
  const auto place = [&](HWND control, int x, int y, int width, int height) {
    SetWindowPos(control, nullptr, Scale(x), Scale(y), Scale(width), Scale(height),
                 SWP_NOZORDER | SWP_NOACTIVATE);
  };
  place(编辑框1, 16, 0, 312, 144);
  place(按钮2, 16, 157, 88, 36);
  place(按钮1, 120, 157, 88, 36);
  place(按钮3, 224, 157, 88, 36);
  int parts[2] = {Scale(50), -1};
  SendMessageW(状态条1, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(parts));

  // The message font of the system at the window's DPI, on every control:
  // the default system font cannot show the Chinese labels everywhere. The
  // system gives it for the DPI the session started with.
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
    metrics.lfMessageFont.lfHeight = MulDiv(metrics.lfMessageFont.lfHeight, dpi_, DpiOf(nullptr));
    if (HFONT font = CreateFontIndirectW(&metrics.lfMessageFont)) {
      for (HWND control : {编辑框1, 按钮1, 按钮2, 按钮3, 状态条1}) {
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
      }
      if (font_ != nullptr) DeleteObject(font_);
      font_ = font;
    }
  }
  // The status bar takes its height from its font and places itself along
  // the bottom edge.
  SendMessageW(状态条1, WM_SIZE, 0, 0);
}

int MainWindow::Scale(int pixelsAt96) const {
  return MulDiv(pixelsAt96, dpi_, 96);
}

void MainWindow::Show() {
  if (window_ == nullptr) return;
  ShowWindow(window_, SW_SHOW);
  UpdateWindow(window_);
}

LRESULT CALLBACK MainWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  return self->Handle(window, message, wParam, lParam);
}

LRESULT MainWindow::Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
          case kFetchId:
            OnFetch();
            return 0;
          case kClearId:
            OnClear();
            return 0;
          case kCopyId:
            OnCopy();
            return 0;
          default:
            break;
        }
      }
      break;
    case WM_SIZE:
      // The status bar places itself along the bottom edge.
      if (状态条1 != nullptr) SendMessageW(状态条1, WM_SIZE, 0, 0);
      break;
    case WM_DPICHANGED: {
      // Moved to a monitor of another DPI, or its scale changed: the size the
      // system suggests, and everything inside scaled anew.
      dpi_ = HIWORD(wParam);
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      Layout();
      return 0;
    }
    case WM_DROPFILES:
      OnDrop(reinterpret_cast<HDROP>(wParam));
      return 0;
    case WM_CLOSE:
      OnClose();
      return 0;
    case WM_DESTROY:
      window_ = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

const std::string& MainWindow::EditText() {
  editText_ = FromWide(WindowText(编辑框1));
  return editText_;
}

void MainWindow::SetEditText(std::string text) {
  SetWindowTextW(编辑框1, WithWindowsLineBreaks(ToWide(text)).c_str());
}

void MainWindow::SetStatus(const std::string& text) {
  SendMessageW(状态条1, SB_SETTEXTW, 1, reinterpret_cast<LPARAM>(ToWide(text).c_str()));
}

void MainWindow::SetClipboard(const std::string& text) {
  const std::wstring wide = ToWide(text);
  if (!OpenClipboard(window_)) return;
  EmptyClipboard();
  const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
    if (void* target = GlobalLock(memory)) {
      std::memcpy(target, wide.c_str(), bytes);
      GlobalUnlock(memory);
      // The clipboard owns the memory once it takes it.
      if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr) GlobalFree(memory);
    } else {
      GlobalFree(memory);
    }
  }
  CloseClipboard();
}

void MainWindow::Beep() {
  MessageBeep(MB_OK);
}

void MainWindow::ShowFinalMessage(const std::string& message, bool allRelinked) {
  MessageBoxW(window_, ToWide(message).c_str(), allRelinked ? L"ok" : L"Pelorin",
              MB_OK | (allRelinked ? 0u : static_cast<UINT>(MB_ICONWARNING)));
}

void MainWindow::SetRunning(bool running) {
  EnableWindow(按钮1, running ? FALSE : TRUE);
}

bool MainWindow::QuitRequested() {
  return pump_.QuitRequested();
}

void MainWindow::OnFetch() {
  // A second click during a run is refused inside RelinkPictures too.
  relinker_->RelinkPictures();
  if (closeWhenRunEnds_ && window_ != nullptr) DestroyWindow(window_);
}

void MainWindow::OnDrop(HDROP drop) {
  std::vector<std::string> paths;
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    std::wstring path(DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
    path.resize(DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size())));
    paths.push_back(platform::win32::Narrow(path));
  }
  DragFinish(drop);
  if (relinker_->Running()) {
    MessageBeep(MB_OK);
    return;
  }
  relinker_->RelinkArticles(paths);
  if (closeWhenRunEnds_ && window_ != nullptr) DestroyWindow(window_);
}

void MainWindow::ShowSiteReport(const std::string& report) {
  // The first line sums the run up; the kept links and skipped articles follow.
  const std::size_t firstBreak = report.find('\n');
  const std::wstring summary = ToWide(report.substr(0, firstBreak));
  const std::wstring list = firstBreak == std::string::npos
                                ? std::wstring()
                                : WithWindowsLineBreaks(ToWide(report.substr(firstBreak + 1)));
  ShowReportDialog(window_, L"Pelorin：文章图片搬家报告", summary, list, [&] {
    // Windows' own line breaks, for the editors that know no other.
    std::string copied;
    for (const char c : report) {
      // '\n' is never part of a GB18030 character.
      if (c == '\n') copied += '\r';
      copied += c;
    }
    SetClipboard(copied);
  });
}

void MainWindow::OnClear() {
  SetWindowTextW(编辑框1, L"");
}

void MainWindow::OnCopy() {
  SetClipboard(EditText());
}

void MainWindow::OnClose() {
  if (relinker_->Running()) {
    // The run is still on the stack below us: let it end at its next wait,
    // then OnFetch destroys the window.
    closeWhenRunEnds_ = true;
    pump_.RequestQuit();
    ShowWindow(window_, SW_HIDE);
    return;
  }
  DestroyWindow(window_);
}

int RunWindow(const Config& config, const std::string& startText) {
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_BAR_CLASSES | ICC_STANDARD_CLASSES;
  InitCommonControlsEx(&controls);

  Win32MessagePump pump;
  platform::SystemClock clock;
  const std::string folder =
      ChoosePictureFolder(config, ProcessEnvironment(), platform::ProgramFolder());
  MainWindow window(config, folder, pump, clock, startText);
  if (!window.valid()) return 1;
  window.Show();
  MSG message{};
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

}  // namespace pelorin::winui
