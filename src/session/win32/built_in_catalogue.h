// The command line's catalogue on Windows: po/zh_CN.po, compiled by msgfmt
// at build time and built into the program as the resource named
// PELORIN_MESSAGES (no gettext library, no file beside the program).
#pragma once

#include "util/mo_catalogue.h"

namespace pelorin::win32 {

// The built-in catalogue when the user's UI language is Chinese (any
// region); nullptr for any other language, or when the program carries no
// catalogue (the test programs). The catalogue lives as long as the process.
const MoCatalogue* UserLanguageCatalogue();

}  // namespace pelorin::win32
