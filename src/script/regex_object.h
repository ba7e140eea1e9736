// RegexObject: regular-expression search over a text with the JavaScript
// regular-expression syntax and matching rules.
//
// One Search runs the pattern over a subject text and keeps every match; the
// other operations read the kept matches (1-based indexes), count them, or
// replace them in the kept subject. Texts in and out are GB18030 (see
// util/text.h); matching works on their UTF-16 form, as the language does.
//
// Who matches: each Search creates a fresh script engine
// (platform/script_host.h) and collects every match in one call into it.
// The engine tries every start position, which costs seconds for a text of
// ten megabytes; the link collection therefore has its own scanner
// (article/links.h) and this object serves general patterns on ordinary texts.
//
// Positions: the engine counts in UTF-16 units, callers in bytes. A match's
// position is the 0-based byte offset of its start in the subject as the
// caller holds it ("中文 x://1": the match "x://1" is at byte 5, engine
// index 3). A capture group carries no position of its own: its position is
// the first occurrence of its text at or after the start of its match (the
// start of the match itself for an empty or non-participating group). A
// match that splits a character beyond U+FFFF (a pattern that takes single
// UTF-16 units) gives U+FFFD for the half it holds.
//
// Failures are results, never exceptions: an invalid pattern, an engine that
// cannot be created, or an engine search that runs out of the engine's memory
// makes Search return false; afterwards GetMatchCount and GetSubMatchCount
// give 0 and the texts are empty. An index outside 1..count (0 and negative
// included) gives the empty text and leaves position alone.
//
// "." does not match line breaks (there is no single-line mode). Copies
// share the engine and the matches of the last Search; a later Search on one
// copy leaves the other one's alone. One object is used by one thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pelorin {

class RegexObject {
 public:
  // engineMemoryLimit caps the engine of each Search, in bytes; 0 sizes the
  // cap from the subject (enough for the subject and its matches).
  explicit RegexObject(std::size_t engineMemoryLimit = 0);
  ~RegexObject();
  RegexObject(const RegexObject&);
  RegexObject& operator=(const RegexObject&);
  RegexObject(RegexObject&&) noexcept;
  RegexObject& operator=(RegexObject&&) noexcept;

  // Runs pattern over subject and keeps the matches. caseSensitive false
  // ignores letter case; multiline makes ^ and $ match at line breaks; global
  // finds all matches (otherwise only the first). With expandQuoteMarker
  // every kQuoteMarker ("#引号") in pattern becomes one double quote first.
  // Returns true when the search ran (also when nothing matched), false as
  // described above. Replaces whatever the last Search kept.
  bool Search(std::string_view pattern, std::string_view subject, bool caseSensitive = false,
              bool multiline = true, bool global = true, bool expandQuoteMarker = false);

  // The pattern the engine of the last Search was given (after quote-marker
  // expansion, also when the engine refused it); "" before any Search or when
  // the engine could not be created.
  std::string GetPattern() const;

  // The subject of the last Search with its matches replaced by replacement
  // (all of them with global, else the first). replacement uses the
  // JavaScript substitutions ("$&", "$1", "$$", ...). "" before any Search
  // and after a failed one.
  std::string ReplaceMatches(std::string_view replacement = {}) const;

  // Number of matches of the last Search; 0 before any Search or after a
  // failed one.
  std::int64_t GetMatchCount() const;

  // The text of match index (1-based). When position is given, stores the
  // match's 0-based byte offset there (only for an index in range).
  std::string GetMatchText(std::int64_t index, std::int64_t* position = nullptr) const;

  // The text of capture group groupIndex (1-based) of match matchIndex
  // (1-based); "" for a group that took no part in the match. When position
  // is given, stores the group's 0-based byte offset there (see above; only
  // for indexes in range).
  std::string GetSubMatchText(std::int64_t matchIndex, std::int64_t groupIndex,
                              std::int64_t* position = nullptr) const;

  // Number of capture groups of the pattern when the last Search found a
  // match; 0 otherwise.
  std::int64_t GetSubMatchCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::size_t engineMemoryLimit_ = 0;
};

}  // namespace pelorin
