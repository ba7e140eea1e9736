#include "script/regex_object.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "platform/script_host.h"
#include "util/codepage.h"
#include "util/text.h"

namespace pelorin {
namespace {

constexpr std::size_t kBaseEngineMemory = 64u << 20;

// Runs the compiled pattern over the whole subject in one call, so that a
// text with many matches costs one trip into the engine, not one per match.
// Gives [subject length, group count, "index,length,index,length,...",
// then per match: (its text when asked for) and its group texts].
constexpr std::string_view kCollectScript = R"(
function pelorinCollect(flags, withTexts) {
  var re = new RegExp(pelorinPattern, flags);
  var s = pelorinSubject, spans = [], texts = [], groups = 0, m, k;
  var all = flags.indexOf('g') >= 0;
  while ((m = re.exec(s)) !== null) {
    spans.push(m.index, m[0].length);
    if (withTexts) texts.push(m[0]);
    groups = m.length - 1;
    for (k = 1; k < m.length; k++) texts.push(m[k]);
    if (!all) break;
    if (m[0].length === 0) re.lastIndex++;
  }
  return [s.length, groups, spans.join(',')].concat(texts);
}
)";

// Walks a GB18030 text character by character, keeping the UTF-16 index
// and the byte offset in step. Four-byte sequences with a lead byte of 0x90
// or more are the characters beyond U+FFFF (two UTF-16 units); every other
// character is one unit.
class UnitCursor {
 public:
  explicit UnitCursor(std::string_view text) : text_(text) {}

  // Byte offset of UTF-16 index unit (a unit inside a surrogate pair moves
  // on to the end of that character). Cheapest when called with rising
  // units.
  std::size_t ByteAt(std::int64_t unit) {
    if (unit < unit_) unit_ = 0, byte_ = 0;
    while (unit_ < unit && byte_ < text_.size()) Step();
    return byte_;
  }

  // Total UTF-16 units of the text.
  std::int64_t TotalUnits() {
    while (byte_ < text_.size()) Step();
    return unit_;
  }

 private:
  void Step() {
    const auto b = static_cast<unsigned char>(text_[byte_]);
    if (b < 0x80 || byte_ + 1 >= text_.size()) {
      byte_ += 1, unit_ += 1;
      return;
    }
    const auto b1 = static_cast<unsigned char>(text_[byte_ + 1]);
    if (b1 >= '0' && b1 <= '9' && byte_ + 3 < text_.size()) {
      const auto b2 = static_cast<unsigned char>(text_[byte_ + 2]);
      const auto b3 = static_cast<unsigned char>(text_[byte_ + 3]);
      if (b2 >= 0x81 && b2 <= 0xFE && b3 >= '0' && b3 <= '9') {
        byte_ += 4, unit_ += (b >= 0x90 ? 2 : 1);
        return;
      }
    }
    byte_ += 2, unit_ += 1;
  }

  std::string_view text_;
  std::size_t byte_ = 0;
  std::int64_t unit_ = 0;
};

bool ParseSpans(std::string_view list, std::vector<std::int64_t>* out) {
  out->clear();
  const char* p = list.data();
  const char* end = p + list.size();
  while (p < end) {
    std::int64_t v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc() || v < 0) return false;
    out->push_back(v);
    p = next;
    if (p < end) {
      if (*p != ',') return false;
      ++p;
    }
  }
  return out->size() % 2 == 0;
}

}  // namespace

struct RegexObject::State {
  struct Match {
    std::int64_t position = -2;  // 0-based byte offset; -2 when not found
    std::string text;
  };

  std::unique_ptr<platform::ScriptHost> host;
  bool engineCreated = false;
  bool ran = false;
  std::string pattern;
  std::string flags;
  std::string subject;
  std::size_t memoryLimit = 0;
  std::vector<Match> matches;
  std::int64_t groupCount = 0;
  std::vector<std::string> groups;  // groupCount texts per match, in order
};

RegexObject::RegexObject(std::size_t engineMemoryLimit) : engineMemoryLimit_(engineMemoryLimit) {}
RegexObject::~RegexObject() = default;
RegexObject::RegexObject(const RegexObject&) = default;
RegexObject& RegexObject::operator=(const RegexObject&) = default;
RegexObject::RegexObject(RegexObject&&) noexcept = default;
RegexObject& RegexObject::operator=(RegexObject&&) noexcept = default;

namespace {

// Puts the support script, the pattern and the subject into the engine.
bool LoadEngine(platform::ScriptHost& host, const std::string& pattern,
                const std::string& subjectUtf8) {
  return host.AddCode(kCollectScript).ok &&
         host.SetGlobalText("pelorinPattern", TextToUtf8(pattern)).ok &&
         host.SetGlobalText("pelorinSubject", subjectUtf8).ok;
}

}  // namespace

bool RegexObject::Search(std::string_view pattern, std::string_view subject, bool caseSensitive,
                         bool multiline, bool global, bool expandQuoteMarker) {
  auto state = std::make_shared<State>();
  state_ = state;  // the old engine and matches go now, whatever happens next

  state->pattern =
      expandQuoteMarker ? ReplaceText(pattern, kQuoteMarker, "\"") : std::string(pattern);
  state->subject = std::string(subject);
  if (!caseSensitive) state->flags += 'i';
  if (multiline) state->flags += 'm';
  if (global) state->flags += 'g';

  // A GB18030 character takes at most one and a half times its bytes in
  // UTF-8.
  state->memoryLimit =
      engineMemoryLimit_ != 0 ? engineMemoryLimit_ : kBaseEngineMemory + 24 * state->subject.size();
  state->host = std::make_unique<platform::ScriptHost>(state->memoryLimit);
  platform::ScriptHost& host = *state->host;
  state->engineCreated = host.IsReady();
  if (!state->engineCreated) return false;

  if (!LoadEngine(host, state->pattern, TextToUtf8(state->subject))) return false;

  // Byte offsets come straight from the engine's indexes when our count of
  // the subject's UTF-16 units agrees with the engine's (always, for a
  // well-formed text). Otherwise (bytes that are not GB18030 became U+FFFD
  // on the way in) the match texts are fetched and located by searching.
  UnitCursor cursor(state->subject);
  const bool exact =
      host.Eval("pelorinSubject.length").value.number == static_cast<double>(cursor.TotalUnits());

  const std::string call =
      std::string("pelorinCollect('") + state->flags + "', " + (exact ? "false" : "true") + ")";
  platform::ScriptListResult result = host.EvalList(call);
  std::vector<std::int64_t> spans;
  if (!result.ok || result.items.size() < 3 || !ParseSpans(result.items[2].text, &spans)) {
    return false;
  }
  const std::size_t matchCount = spans.size() / 2;
  const auto groupCount = static_cast<std::size_t>(std::max(0.0, result.items[1].number));
  const std::size_t perMatch = groupCount + (exact ? 0 : 1);
  if (result.items.size() != 3 + matchCount * perMatch) return false;

  state->matches.resize(matchCount);
  state->groups.reserve(matchCount * groupCount);
  std::size_t item = 3;
  for (std::size_t i = 0; i < matchCount; ++i) {
    State::Match& match = state->matches[i];
    if (exact) {
      const std::size_t begin = cursor.ByteAt(spans[2 * i]);
      const std::size_t end = cursor.ByteAt(spans[2 * i] + spans[2 * i + 1]);
      match.position = static_cast<std::int64_t>(begin);
      match.text = state->subject.substr(begin, end - begin);
    } else {
      match.text = Utf8ToText(result.items[item++].text);
      // The engine's index never exceeds the byte offset, so the search
      // starts at or before the match.
      const std::int64_t found = FindText(state->subject, match.text, spans[2 * i]);
      match.position = found > 0 ? found - 1 : -2;
    }
    for (std::size_t g = 0; g < groupCount; ++g) {
      state->groups.push_back(Utf8ToText(result.items[item++].text));
    }
  }
  state->groupCount = matchCount > 0 ? static_cast<std::int64_t>(groupCount) : 0;
  state->ran = true;
  return true;
}

std::string RegexObject::GetPattern() const {
  return state_ != nullptr && state_->engineCreated ? state_->pattern : std::string();
}

std::string RegexObject::ReplaceMatches(std::string_view replacement) const {
  if (state_ == nullptr || !state_->ran) return {};
  platform::ScriptHost& host = *state_->host;
  if (!host.SetGlobalText("pelorinReplacement", TextToUtf8(replacement)).ok) return {};
  platform::ScriptResult r = host.Eval("pelorinSubject.replace(new RegExp(pelorinPattern, '" +
                                       state_->flags + "'), pelorinReplacement)");
  if (!r.ok || r.value.type != platform::ScriptType::kText) return {};
  return Utf8ToText(r.value.text);
}

std::int64_t RegexObject::GetMatchCount() const {
  return state_ != nullptr ? static_cast<std::int64_t>(state_->matches.size()) : 0;
}

std::string RegexObject::GetMatchText(std::int64_t index, std::int64_t* position) const {
  if (index < 1 || index > GetMatchCount()) return {};
  const State::Match& match = state_->matches[static_cast<std::size_t>(index - 1)];
  if (position != nullptr) *position = match.position;
  return match.text;
}

std::string RegexObject::GetSubMatchText(std::int64_t matchIndex, std::int64_t groupIndex,
                                         std::int64_t* position) const {
  if (matchIndex < 1 || matchIndex > GetMatchCount()) return {};
  if (groupIndex < 1 || groupIndex > state_->groupCount) return {};
  const auto m = static_cast<std::size_t>(matchIndex - 1);
  const std::string& text = state_->groups[m * static_cast<std::size_t>(state_->groupCount) +
                                           static_cast<std::size_t>(groupIndex - 1)];
  if (position != nullptr) {
    const std::int64_t start = state_->matches[m].position;
    if (start < 0) {
      *position = -2;
    } else if (text.empty()) {
      *position = start;
    } else {
      const std::int64_t found = FindText(state_->subject, text, start + 1);
      *position = found > 0 ? found - 1 : -2;
    }
  }
  return text;
}

std::int64_t RegexObject::GetSubMatchCount() const {
  return state_ != nullptr ? state_->groupCount : 0;
}

}  // namespace pelorin
