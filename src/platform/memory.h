// Memory of long texts.
#pragma once

#include <cstddef>

namespace pelorin::platform {

// Asks the system to back the not yet touched memory [data, data + size)
// with large pages where it can (Linux: transparent huge pages, when they are
// enabled for those who ask), so that filling a buffer of a hundred megabytes
// takes a few hundred page faults instead of tens of thousands. Only the
// whole large pages inside the range are affected. A hint: nothing happens
// where the system does not support it, and the memory's contents and
// ownership are untouched.
void PreferLargePages(void* data, std::size_t size);

}  // namespace pelorin::platform
