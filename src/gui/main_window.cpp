#include "gui/main_window.h"

#include <wx/app.h>
#include <wx/clipbrd.h>
#include <wx/dialog.h>
#include <wx/dnd.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdlib>

#include "gui/account_check_dialog.h"
#include "gui/dialog_keys.h"
#include "gui/wx_message_pump.h"
#include "platform/shell.h"
#include "session/relink_services.h"
#include "session/sqlite_journal.h"
#include "session/wording.h"
#include "util/codepage.h"

namespace pelorin::gui {
namespace {

// Labels, written in UTF-8 here and converted explicitly.
wxString Label(const char* utf8) {
  return wxString::FromUTF8(utf8);
}

// Files and folders dropped on the window: handed to it once the drop is
// over, so the drag's source is not kept waiting through the run.
class ArticleDropTarget final : public wxFileDropTarget {
 public:
  explicit ArticleDropTarget(MainWindow& window) : window_(window) {}
  bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& names) override {
    std::vector<std::string> paths;
    for (const wxString& name : names) {
      const wxScopedCharBuffer utf8 = name.utf8_str();
      paths.emplace_back(utf8.data(), utf8.length());
    }
    MainWindow* window = &window_;
    window->CallAfter([window, paths] { window->RelinkDropped(paths); });
    return true;
  }

 private:
  MainWindow& window_;
};

}  // namespace

wxString TextToWx(const std::string& text) {
  const std::string utf8 = TextToUtf8(text);
  return wxString::FromUTF8(utf8.data(), utf8.size());
}

std::string WxToText(const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  return Utf8ToText(std::string_view(utf8.data(), utf8.length()));
}

MainWindow::MainWindow(const Config& config, std::string pictureFolder, platform::MessagePump& pump,
                       const platform::Clock& clock, const std::string& startText)
    : wxFrame(nullptr, wxID_ANY, "Pelorin", wxPoint(50, 50), wxSize(342, 262)),
      config_(config),
      pump_(pump) {
  // The store gets the account when the window is made.
  services_ = std::make_unique<ProgramServices>(config, std::move(pictureFolder), pump, clock);
  // Pictures moved by any run, of the window or of the command line, are not
  // moved again. Without a journal the window moves every picture.
  if (const std::string journal = DefaultJournalPath(ProcessEnvironment()); !journal.empty()) {
    JournalOpen opened =
        SqliteJournal::Open(journal, JournalScope(config), {}, SqliteJournal::Access::kShared);
    if (opened.journal) services_->UseJournal(std::move(opened.journal));
  }

  auto* panel = new wxPanel(this, wxID_ANY);
  编辑框1 = new wxTextCtrl(panel, wxID_ANY, TextToWx(startText), wxPoint(16, 0), wxSize(312, 144),
                           wxTE_MULTILINE | wxVSCROLL, wxDefaultValidator, Label("编辑框1"));
  按钮2 = new wxButton(panel, wxID_ANY, Label("清空"), wxPoint(16, 157), wxSize(88, 36), 0,
                       wxDefaultValidator, Label("按钮2"));
  按钮1 = new wxButton(panel, wxID_ANY, Label("获取"), wxPoint(120, 157), wxSize(88, 36), 0,
                       wxDefaultValidator, Label("按钮1"));
  按钮3 = new wxButton(panel, wxID_ANY, Label("复制"), wxPoint(224, 157), wxSize(88, 36), 0,
                       wxDefaultValidator, Label("按钮3"));
  状态条1 = CreateStatusBar(2, wxSTB_DEFAULT_STYLE, wxID_ANY, Label("状态条1"));
  const int widths[2] = {50, -1};
  状态条1->SetStatusWidths(2, widths);
  状态条1->SetStatusText(Label("状态："), 0);

  按钮1->Bind(wxEVT_BUTTON, &MainWindow::OnFetch, this);
  按钮2->Bind(wxEVT_BUTTON, &MainWindow::OnClear, this);
  按钮3->Bind(wxEVT_BUTTON, &MainWindow::OnCopy, this);
  Bind(wxEVT_CLOSE_WINDOW, &MainWindow::OnClose, this);

  relinker_ = std::make_unique<Relinker>(*this, services_->parts(), config);
  // Articles dropped anywhere on the window, the edit box too, are relinked
  // in place. Each window owns its drop target.
  panel->SetDropTarget(new ArticleDropTarget(*this));
  编辑框1->SetDropTarget(new ArticleDropTarget(*this));
}

MainWindow::~MainWindow() = default;

const std::string& MainWindow::EditText() {
  editText_ = WxToText(编辑框1->GetValue());
  return editText_;
}

void MainWindow::SetEditText(std::string text) {
  编辑框1->SetValue(TextToWx(text));
}

void MainWindow::SetStatus(const std::string& text) {
  状态条1->SetStatusText(TextToWx(text), 1);
}

void MainWindow::SetClipboard(const std::string& text) {
  if (!wxTheClipboard->Open()) return;
  // The clipboard takes ownership of the data object.
  wxTheClipboard->SetData(new wxTextDataObject(TextToWx(text)));
  wxTheClipboard->Close();
}

void MainWindow::Beep() {
  wxBell();
}

void MainWindow::ShowFinalMessage(const std::string& message, bool allRelinked) {
  wxMessageBox(TextToWx(message), allRelinked ? "ok" : "Pelorin",
               wxOK | (allRelinked ? 0 : wxICON_WARNING), nullptr);
}

void MainWindow::ShowRunReport(const RelinkReport& report) {
  if (report.end == RelinkReport::End::kNotConfigured) {
    ShowAccountCheckDialog(this, config_);
    return;
  }
  if (report.end == RelinkReport::End::kNoFolder) {
    wxMessageBox(TextToWx(FinalMessage(report, Wording::kChinese)), "Pelorin", wxOK | wxICON_ERROR,
                 nullptr);
    return;
  }
  if (report.kept == 0) {
    ShowFinalMessage(FinalMessage(report, Wording::kChinese), true);
    return;
  }
  ShowReportDialog(Label("Pelorin：部分图片未转存"), FinalMessage(report, Wording::kChinese));

  const bool refused = std::any_of(report.links.begin(), report.links.end(), [](const auto& l) {
    return l.why == LinkOutcome::Why::kUploadFailed && l.status == 401;
  });
  if (refused) OfferAccountCheck();
}

void MainWindow::ShowSiteReport(const std::string& report) {
  ShowReportDialog(Label("Pelorin：文章图片搬家报告"), report);
}

void MainWindow::RelinkDropped(const std::vector<std::string>& paths) {
  if (relinker_->Running()) {
    wxBell();
    return;
  }
  relinker_->RelinkArticles(paths);
  if (closeWhenRunEnds_) Destroy();
}

void MainWindow::ShowReportDialog(const wxString& title, const std::string& text) {
  // The first line sums the run up; the kept links with their reasons follow.
  const size_t firstBreak = text.find('\n');
  const wxString summary = TextToWx(text.substr(0, firstBreak));
  const wxString list =
      TextToWx(firstBreak == std::string::npos ? std::string() : text.substr(firstBreak + 1));

  wxDialog dialog(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
                  wxDEFAULT_DIALOG_STYLE);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(&dialog, wxID_ANY, summary), 0, wxALL, 8);
  // A fixed size, whatever the number of links: the list scrolls.
  auto* links = new wxTextCtrl(&dialog, wxID_ANY, list, wxDefaultPosition, wxSize(460, 200),
                               wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP | wxHSCROLL,
                               wxDefaultValidator, Label("报告"));
  sizer->Add(links, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* copy = new wxButton(&dialog, wxID_ANY, Label("复制报告"));
  copy->Bind(wxEVT_BUTTON, [this, text](wxCommandEvent&) { SetClipboard(text); });
  buttons->Add(copy, 0, wxRIGHT, 8);
  auto* ok = new wxButton(&dialog, wxID_OK, Label("确定"));
  buttons->Add(ok, 0);
  sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 8);
  dialog.SetSizerAndFit(sizer);
  // The focus starts in the list, which would keep Enter to itself.
  CloseWithEnterAndEscape(dialog, *ok);
  dialog.ShowModal();
}

void MainWindow::OfferAccountCheck() {
  wxMessageDialog ask(nullptr,
                      Label("存储服务拒绝了上传（401）：账号的密钥可能有误。\n"
                            "现在检查账号设置吗？"),
                      Label("Pelorin：检查账号"), wxYES_NO | wxYES_DEFAULT | wxICON_QUESTION);
  ask.SetYesNoLabels(Label("检查"), Label("不检查"));
  if (ask.ShowModal() == wxID_YES) ShowAccountCheckDialog(nullptr, config_);
}

void MainWindow::SetRunning(bool running) {
  按钮1->Enable(!running);
}

bool MainWindow::QuitRequested() {
  return pump_.QuitRequested();
}

void MainWindow::OnFetch(wxCommandEvent&) {
  // A second click during a run is refused inside RelinkPictures too.
  relinker_->RelinkPictures();
  if (closeWhenRunEnds_) Destroy();
}

void MainWindow::OnClear(wxCommandEvent&) {
  编辑框1->SetValue(wxString());
}

void MainWindow::OnCopy(wxCommandEvent&) {
  SetClipboard(EditText());
}

void MainWindow::OnClose(wxCloseEvent& event) {
  if (relinker_->Running() && event.CanVeto()) {
    // The run is still on the stack below us: let it end at its next wait,
    // then OnFetch destroys the window.
    closeWhenRunEnds_ = true;
    pump_.RequestQuit();
    Hide();
    event.Veto();
    return;
  }
  Destroy();
}

namespace {

class PelorinApp final : public wxApp {
 public:
  PelorinApp(const Config& config, const std::string& startText)
      : config_(config), startText_(startText) {}

  bool OnInit() override {
    // wx's own command-line parsing is skipped: the arguments are ours.
    pump_ = std::make_unique<WxMessagePump>();
    const std::string folder =
        ChoosePictureFolder(config_, ProcessEnvironment(), platform::ProgramFolder());
    auto* window = new MainWindow(config_, folder, *pump_, clock_, startText_);
    window->Show();
    SetTopWindow(window);
    return true;
  }

  int OnExit() override {
    // The clipboard's text belongs to this process until a clipboard manager
    // takes it over; without this it would go with the program.
    if (wxTheClipboard->Open()) {
      wxTheClipboard->Flush();
      wxTheClipboard->Close();
    }
    pump_.reset();
    return wxApp::OnExit();
  }

 private:
  Config config_;
  std::string startText_;
  // The window's pump and clock outlive every window (wx deletes windows
  // before OnExit).
  std::unique_ptr<WxMessagePump> pump_;
  platform::SystemClock clock_;
};

}  // namespace

int RunWindow(int argc, char** argv, const Config& config, const std::string& startText) {
  // wxEntry owns the application object and deletes it when it ends.
  wxApp::SetInstance(new PelorinApp(config, startText));
  return wxEntry(argc, argv);
}

}  // namespace pelorin::gui
