// Asks a top-level window to close, as a window manager's close button does
// (a WM_DELETE_WINDOW client message), on a virtual display without a window
// manager.
#pragma once

#include <string>

namespace pelorin::test {

// Sends the close request to window (its X id) on display (":N"). False
// when the display or the X library cannot be opened.
bool SendCloseRequest(const std::string& display, unsigned long window);

}  // namespace pelorin::test
