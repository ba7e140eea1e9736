// The script every JSON engine loads before its first statement.
#pragma once

#include <string_view>

namespace pelorin {

// Source text (ASCII) of the JSON support script. Running it in a fresh
// engine defines, in the global scope:
//   get__count(c)  the number of members a for-in loop over c enumerates,
//                  less 2 for the two prototype helpers below; an object
//                  gives its own member count, an array its element count.
//   JSON.stringify our serialiser (no white space; every character of the
//                  ranges U+0000-001F, U+007F-009F, U+00AD, U+0600-0604,
//                  U+070F, U+17B4-17B5, U+200C-200F, U+2028-202F,
//                  U+2060-206F, U+FEFF, U+FFF0-FFFF escaped as \uXXXX with
//                  lowercase digits, except \b \t \n \f \r; " and \ escaped;
//                  a surrogate without its partner written as \ufffd;
//                  everything else written unchanged; numbers as the
//                  engine's own text when that reads back to the same
//                  number, else with the fewest digits that do; dates as
//                  YYYY-MM-DDTHH:MM:SSZ in UTC, invalid dates as null).
//                  With a replacer or an indentation it defers to the
//                  engine's own serialiser.
//   Object.prototype.toJSONString / parseJSON
//                  two enumerable helpers; for-in loops see them, which
//                  get__count and the member-name listing account for.
// JSON.parse stays the engine's own strict parser.
std::string_view JsonSupportScript();

}  // namespace pelorin
