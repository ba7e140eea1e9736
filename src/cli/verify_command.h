// "pelorin verify PATH...": is every picture the articles link still there?
//
// The articles are taken as relink --in-place takes them (session/article_files.h),
// or one article from standard input when no PATH (or "-") is given. Every
// distinct picture address in them is checked once (run/verify.h), on the
// transfer engine with the configuration's jobs, pace and retries; an address
// the journal knows (as a picture's source or as its copy's address) is also
// compared with the size, and with --deep the bytes, recorded when it moved.
//
// Standard output gets, for each address that is not alive, its state and
// every article and line that links it (all addresses with --verbose), or
// with --json one line of JSON per address. Standard error gets the live
// progress line on a terminal and a summary. --report FILE.json writes every
// address and article as one JSON document; --report FILE.html a page to look
// at (cli/report_pages.h), for which each address is asked with a ranged GET,
// so that its picture can be shown.
//
// Exit status: 0 when every address checked is alive and unchanged and every
// article could be read, 1 otherwise, 2 for a usage error, 128 + the signal
// when interrupted (nothing is reported then).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "session/config.h"

namespace pelorin {

// Runs "verify" with args (args[0] is "verify"); in is standard input (the
// article when no PATH is given); terminal: standard error is a terminal.
int RunVerify(const std::vector<std::string>& args, const Config& config, std::istream& in,
              std::ostream& out, std::ostream& err, bool terminal);

// The help of verify's options.
std::string VerifyHelp();

}  // namespace pelorin
