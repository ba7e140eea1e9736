// The command line's messages in the user's language.
//
// Messages are written in English where they are used, marked for the
// catalogue with Tr (translated there) or N_ (only marked; translated later
// with Tr, for tables of messages). po/zh_CN.po holds their Chinese; it serves
// every zh_* locale, and any other locale gets the English. scripts/messages
// brings the catalogue up to date with the marked messages and checks that
// every one is translated.
//
// Arguments go into a message through numbered places, "{1}" to "{9}"
// (Fill), so that a translation may put them in another order; a message
// never is made by gluing translated pieces together.
//
// Translations come out in UTF-8, the console's encoding. The window does not
// use them: it keeps its fixed Chinese.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/result.h"

// Marks a message for the catalogue without translating it.
#define N_(message) message

namespace pelorin {

// Makes this process translate its messages for the user's locale: the
// message category follows the environment (LANGUAGE, LC_ALL, LC_MESSAGES,
// LANG); every other category stays "C", so numbers, character classes and
// time formats are unchanged. The catalogue is looked for in the folder
// "locale" beside the program (a build tree), then in share/locale beside the
// program's folder (an installation under any prefix), then in the folder
// the build was configured to install it to. Without a catalogue, or for a
// locale that is not Chinese, every message stays English. On Windows the
// catalogue is built into the program and chosen by the user's UI language
// (session/win32/built_in_catalogue.h). Call once, first thing in main;
// without the call every message stays English (tests).
void UseUserLanguage();

// The folder UseUserLanguage found the catalogue in; empty before the call
// or when there was none.
std::string MessageFolder();

// message in the user's language, UTF-8; message itself when the catalogue
// has no translation for it.
std::string Tr(const char* message);

// The message that fits count: singular for one, plural otherwise in English;
// the catalogue's form for count in the user's language.
std::string TrCount(const char* singular, const char* plural, long count);

// pattern with each "{n}" (n from 1 to 9) replaced by the n-th argument; a
// place without an argument stays as it is. Arguments are not searched for
// places.
std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> args);

// Why result failed, in the user's language: what kind of failure its code
// says, then its own words (the service's or the system's, untranslated) and
// the status when one came; "ok" for success.
std::string ResultText(const Result& result);

}  // namespace pelorin
