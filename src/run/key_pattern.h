// How a run names the objects it stores: the keys setting.
//
// Three forms:
//   time     the time stamp of the download (yyyyMMddHHmmss, the hour as the
//            user's clock shows it), "_2", "_3"... when taken, and the
//            extension of the picture's kind: 20240315143005.jpg;
//   content  the SHA-1 of the bytes and the extension of their kind;
//   PATTERN  any other text, with fields in braces filled for each picture:
//              {year} {month} {day} {hour} {minute} {second}
//                        the run's start, local time, 24-hour clock;
//              {sha256} {sha1} {md5}
//                        the digest of the bytes, lower-case hexadecimal;
//                        {sha256:12} keeps the first 12 digits;
//              {name}    the file name of the picture's address without
//                        its extension, percent escapes decoded, every
//                        character but letters, digits, "-", "_" and "."
//                        turned into "-" ("image" when nothing is left);
//              {ext}     the extension of the kind the bytes are (sniffed,
//                        so ".../640?wx_fmt=png" gets "png"), without the dot;
//              {host}    the address's host in lower case, without the port.
//            Example: "{year}/{month}/{name}-{sha256:8}.{ext}".
//
// A pattern may give two different pictures the same key (two sites both
// serving "logo.png" under "{name}.{ext}"). Such patterns are not refused:
// the run gives the later picture the next fresh name, as time keys have
// always done ("logo_2.png", "logo_3.png", ...), both against the keys the
// run chose itself and against keys the store already holds with other
// bytes. A pattern holding a full digest never needs a fresh name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

// What a pattern's fields are filled from for one picture.
struct KeyFields {
  // The run's start as 14 digits, yyyyMMddHHmmss, on the 24-hour clock.
  std::string runTime;
  // The address the picture was downloaded from (a text, as the run holds it).
  std::string address;
  // The picture's bytes.
  std::string_view bytes;
};

// Why a keys setting was refused.
enum class KeyPatternProblem {
  kNone,
  kEmpty,          // the setting is empty
  kUnknownField,   // detail: the field, braces included
  kUnclosedBrace,  // a "{" without its "}", or a "}" without its "{"
  kBadCut,         // detail: the field; a cut of 0 or longer than the digest
  kNoField,        // a pattern without any field would name every picture alike
  kBadPlace,       // detail: what; a key may not begin with "/", hold "//",
                   // a "." or ".." folder, "\", "?", "#", "%" or control bytes
};

class KeyPattern {
 public:
  enum class Form { kTime, kContent, kPattern };

  // The time form.
  KeyPattern() = default;
  // The content form.
  static KeyPattern Content();

  // Reads a keys setting ("time", "content" or a pattern) into out; on
  // failure out is untouched, the problem is returned and detail says
  // where.
  static KeyPatternProblem Parse(std::string_view setting, KeyPattern& out, std::string& detail);

  Form form() const { return form_; }
  // The setting as given ("time" for the default).
  const std::string& text() const { return text_; }
  // Whether a pattern holds a whole digest, so that different bytes never
  // get the same key.
  bool HoldsFullDigest() const { return fullDigest_; }

  // The key of one picture under a pattern (form kPattern only).
  std::string Expand(const KeyFields& fields) const;

 private:
  struct Piece {
    enum class Kind {
      kText,
      kYear,
      kMonth,
      kDay,
      kHour,
      kMinute,
      kSecond,
      kSha256,
      kSha1,
      kMd5,
      kName,
      kExt,
      kHost
    };
    Kind kind = Kind::kText;
    std::string text;  // kText
    size_t cut = 0;    // digests: the digits kept; 0: all
  };
  Form form_ = Form::kTime;
  std::string text_ = "time";
  std::vector<Piece> pieces_;
  bool fullDigest_ = false;
};

// key under its n-th fresh name (n >= 2): "_n" before the extension of its
// last segment, or at the end when that has none: ("a/b.png", 2) ->
// "a/b_2.png", ("a.b/c", 3) -> "a.b/c_3".
std::string FreshName(const std::string& key, int n);

// key without the extension of its last segment: "a/b_2.png" -> "a/b_2".
std::string KeyStem(const std::string& key);

// The {name} of address: its path's last segment without its extension,
// made safe as described above.
std::string SafeNameOf(const std::string& address);

}  // namespace pelorin
