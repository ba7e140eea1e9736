// The report of a run with many findings, in a dialog of fixed size: the
// summary line above a read-only list that scrolls, "复制报告" that copies
// the whole report, and "确定". A message box would grow past the screen
// with a long list.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace pelorin::winui {

// Shows the dialog, owned by owner (disabled meanwhile), titled title, with
// summary over list (its lines broken by "\r\n"); copy runs when the user
// presses "复制报告". Returns when the dialog is closed ("确定", Enter or
// Escape). Sizes are in dialog units of the system's dialog font, so the
// dialog follows the monitor's DPI.
void ShowReportDialog(HWND owner, const std::wstring& title, const std::wstring& summary,
                      const std::wstring& list, const std::function<void()>& copy);

}  // namespace pelorin::winui
