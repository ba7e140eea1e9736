// Drops files on a window as a file manager does, on a virtual display
// without one: the source side of the X drag-and-drop protocol (XDND),
// offering the files as a text/uri-list.
#pragma once

#include <string>
#include <vector>

namespace pelorin::test {

// Drags paths (absolute, UTF-8) onto window (its X id; the top-level window
// of the program) at (x, y) in the window's own pixels and drops them there.
// Returns once the target says it has finished with the drop; false with
// error set when the display or the X library cannot be opened, the window
// takes no drops or refuses this one, or it does not answer in time.
bool DropFiles(const std::string& display, unsigned long window, int x, int y,
               const std::vector<std::string>& paths, std::string& error);

}  // namespace pelorin::test
