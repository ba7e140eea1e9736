// Enter and Escape in the program's own dialogs, as in any dialog.
#pragma once

class wxButton;
class wxDialog;

namespace pelorin::gui {

// Makes button the dialog's default: Enter presses it and Escape as well
// closes the dialog with its id. A multi-line text control keeps Enter for
// itself, read-only too, so the dialog hears Enter before any control does;
// only a focused button (which Enter presses) keeps it. Call once the
// button is made; both must live as long as the dialog shows.
void CloseWithEnterAndEscape(wxDialog& dialog, wxButton& button);

}  // namespace pelorin::gui
