// The account check (session/account_check.h) in the window: its findings in
// the window's Chinese, in a dialog.
#pragma once

#include <wx/window.h>

#include <string>

#include "session/account_check.h"
#include "session/config.h"

namespace pelorin::gui {

// The findings of check in Chinese, UTF-8: a line for each step that passed,
// then what is wrong (which may take several lines), or that an upload would
// work.
std::string AccountCheckChinese(const AccountCheck& check, const Config& config);

// Runs the check for config (the window waits, for at most the transport's
// timeouts of each step) and shows its findings in a modal dialog titled
// "Pelorin：账号检查", whose text can be selected and copied.
void ShowAccountCheckDialog(wxWindow* parent, const Config& config);

}  // namespace pelorin::gui
