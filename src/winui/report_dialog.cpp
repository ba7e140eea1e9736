#include "winui/report_dialog.h"

#include <vector>

namespace pelorin::winui {
namespace {

constexpr WORD kSummaryId = 200;
constexpr WORD kListId = 201;
constexpr WORD kCopyId = 202;

// The predefined window classes of dialog items, by atom.
constexpr WORD kButton = 0x0080;
constexpr WORD kEdit = 0x0081;
constexpr WORD kStatic = 0x0082;

// A dialog template in memory (DLGTEMPLATE and its items), built word by
// word as the system reads it.
class Template {
 public:
  Template(const std::wstring& title, short width, short height) {
    Dword(DS_SETFONT | DS_FIXEDSYS | DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION |
          WS_SYSMENU);
    Dword(0);  // extended style
    countAt_ = words_.size();
    Word(0);  // items, counted as they are added
    Word(0);  // x
    Word(0);  // y
    Word(static_cast<WORD>(width));
    Word(static_cast<WORD>(height));
    Word(0);  // no menu
    Word(0);  // the standard dialog class
    Text(title);
    Word(9);  // the font's points, and its face: the system's dialog font
    Text(L"MS Shell Dlg 2");
  }

  void Item(WORD kind, WORD id, const wchar_t* text, DWORD style, short x, short y, short width,
            short height) {
    if (words_.size() % 2 != 0) Word(0);  // items start on a DWORD
    Dword(WS_CHILD | WS_VISIBLE | style);
    Dword(0);
    Word(static_cast<WORD>(x));
    Word(static_cast<WORD>(y));
    Word(static_cast<WORD>(width));
    Word(static_cast<WORD>(height));
    Word(id);
    Word(0xFFFF);
    Word(kind);
    Text(text);
    Word(0);  // no creation data
    ++words_[countAt_];
  }

  const DLGTEMPLATE* data() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  void Word(WORD w) { words_.push_back(w); }
  void Dword(DWORD d) {
    Word(static_cast<WORD>(d & 0xFFFF));
    Word(static_cast<WORD>(d >> 16));
  }
  void Text(const std::wstring& text) {
    for (wchar_t c : text) Word(static_cast<WORD>(c));
    Word(0);
  }

  // WORDs on a vector of WORDs: the system wants the template WORD-aligned,
  // and DWORD-aligned at the start, which the allocator gives.
  std::vector<WORD> words_;
  std::size_t countAt_ = 0;
};

struct Contents {
  const std::wstring* summary;
  const std::wstring* list;
  const std::function<void()>* copy;
};

INT_PTR CALLBACK Procedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      const auto* contents = reinterpret_cast<const Contents*>(lParam);
      SetWindowLongPtrW(dialog, DWLP_USER, lParam);
      SetDlgItemTextW(dialog, kSummaryId, contents->summary->c_str());
      // A long list: the edit control's default limit is far below it.
      SendDlgItemMessageW(dialog, kListId, EM_SETLIMITTEXT, 0, 0);
      SetDlgItemTextW(dialog, kListId, contents->list->c_str());
      return TRUE;  // the focus goes to the first control that takes it
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case kCopyId: {
          const auto* contents =
              reinterpret_cast<const Contents*>(GetWindowLongPtrW(dialog, DWLP_USER));
          if (contents != nullptr && *contents->copy) (*contents->copy)();
          return TRUE;
        }
        case IDOK:
        case IDCANCEL:
          EndDialog(dialog, LOWORD(wParam));
          return TRUE;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace

void ShowReportDialog(HWND owner, const std::wstring& title, const std::wstring& summary,
                      const std::wstring& list, const std::function<void()>& copy) {
  // 260 x 170 dialog units: a fixed size, whatever the number of lines.
  Template t(title, 260, 170);
  t.Item(kStatic, kSummaryId, L"", SS_LEFT | SS_NOPREFIX, 7, 7, 246, 20);
  t.Item(kEdit, kListId, L"",
         WS_BORDER | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_READONLY |
             ES_AUTOVSCROLL | ES_AUTOHSCROLL,
         7, 30, 246, 112);
  t.Item(kButton, kCopyId, L"复制报告", WS_TABSTOP | BS_PUSHBUTTON, 143, 149, 54, 14);
  t.Item(kButton, IDOK, L"确定", WS_TABSTOP | BS_DEFPUSHBUTTON, 199, 149, 54, 14);
  Contents contents{&summary, &list, &copy};
  DialogBoxIndirectParamW(GetModuleHandleW(nullptr), t.data(), owner, &Procedure,
                          reinterpret_cast<LPARAM>(&contents));
}

}  // namespace pelorin::winui
