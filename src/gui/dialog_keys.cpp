/*
 * Makes one button close the dialog on Enter and Escape: it becomes the default, affirmative and
 * escape button, and a key hook ends the modal loop on an unmodified Enter unless a button has
 * focus.
 */
#include "gui/dialog_keys.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/event.h>

namespace pelorin::gui {

void CloseWithEnterAndEscape(wxDialog& dialog, wxButton& button) {
  const int id = button.GetId();
  button.SetDefault();
  dialog.SetAffirmativeId(id);
  dialog.SetEscapeId(id);
  dialog.Bind(wxEVT_CHAR_HOOK, [&dialog, id](wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    const bool enter = key == WXK_RETURN || key == WXK_NUMPAD_ENTER;
    if (enter && !event.HasAnyModifiers() &&
        dynamic_cast<wxButton*>(wxWindow::FindFocus()) == nullptr) {
      dialog.EndModal(id);
      return;
    }
    event.Skip();
  });
}

}  // namespace pelorin::gui
