#include "script/regex_object.h"

#include <algorithm>
#include <bitset>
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

// --- the fast matcher -------------------------------------------------------
// The script engine's own matcher costs tens of nanoseconds for every start
// position it tries, seconds for a text of ten megabytes. Patterns of the
// common subset (literals, classes, ., the class escapes, anchors, \b,
// groups, alternation, greedy and lazy quantifiers) are therefore compiled
// here and run by a small backtracking machine over the UTF-16 form of the
// subject, with the language's matching rules. Anything else (back
// references, lookahead, a case-insensitive pattern with non-ASCII letters,
// an optional part that can match empty, syntax the engine may read its own
// way, syntax errors) goes to the engine, as does a search that runs out of
// its step budget.

using Unit = char16_t;

class UnitSet {
 public:
  void Add(Unit lo, Unit hi) {
    for (std::uint32_t c = lo; c <= hi; ++c) bits_[c] = true;
  }
  void AddSet(const UnitSet& other) { bits_ |= other.bits_; }
  void Invert() { bits_.flip(); }
  bool Has(Unit c) const { return bits_[c]; }
  // Adds the other case of every ASCII letter in the set.
  void FoldAsciiCase() {
    for (Unit c = 'A'; c <= 'Z'; ++c) {
      const Unit lower = static_cast<Unit>(c + 32);
      if (bits_[c] || bits_[lower]) bits_[c] = bits_[lower] = true;
    }
  }

 private:
  std::bitset<0x10000> bits_;
};

// The engine's sets behind \d, \s and \w.
UnitSet DigitSet() {
  UnitSet s;
  s.Add('0', '9');
  return s;
}
UnitSet SpaceSet() {
  UnitSet s;
  s.Add(0x09, 0x0D), s.Add(0x20, 0x20), s.Add(0xA0, 0xA0), s.Add(0x1680, 0x1680);
  s.Add(0x180E, 0x180E), s.Add(0x2000, 0x200A), s.Add(0x2028, 0x2029), s.Add(0x202F, 0x202F);
  s.Add(0x205F, 0x205F), s.Add(0x3000, 0x3000), s.Add(0xFEFF, 0xFEFF);
  return s;
}
UnitSet WordSet() {
  UnitSet s;
  s.Add('0', '9'), s.Add('A', 'Z'), s.Add('_', '_'), s.Add('a', 'z');
  return s;
}

bool IsLineTerminator(Unit c) {
  return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029;
}
bool IsWordUnit(Unit c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

enum class Op : std::uint8_t {
  kUnit,         // a: one code unit
  kSet,          // a: index of a UnitSet
  kRun,          // a: set, b: minimum; the longest run of the set, giving
                 // back one unit at a time on failure (greedy unbounded repeat)
  kSplit,        // try a first, on failure b
  kJump,         // a
  kSave,         // a: capture slot
  kClear,        // a..b: capture slots set to undefined
  kLineStart,    // ^
  kLineEnd,      // $
  kWordEdge,     // \b
  kNotWordEdge,  // \B
  kMatch,
};

struct Instr {
  Op op;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

struct Node {
  enum Kind {
    kUnit,
    kSet,
    kLineStart,
    kLineEnd,
    kWordEdge,
    kNotWordEdge,
    kGroup,
    kSeq,
    kAlt,
    kRepeat
  };
  Kind kind = kSeq;
  Unit unit = 0;
  std::uint32_t set = 0;
  int group = -1;                  // capture index for kGroup, -1 when not capturing
  std::uint32_t min = 0, max = 0;  // kRepeat; max kInfinite for no limit
  bool greedy = true;
  std::vector<Node> kids;
};

constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
constexpr std::uint32_t kMaxCount = 1000;
constexpr std::size_t kMaxProgram = 20000;
constexpr std::size_t kMaxSets = 256;
constexpr int kMaxNesting = 200;

struct Unsupported {};

class PatternParser {
 public:
  PatternParser(std::u16string_view pattern, bool ignoreCase)
      : p_(pattern), ignoreCase_(ignoreCase) {}

  // Throws Unsupported (caught in Compile) for anything outside the subset.
  Node Parse() {
    if (ignoreCase_) {
      for (Unit c : p_) {
        if (c >= 0x80) throw Unsupported{};
      }
    }
    Node n = ParseAlternation();
    if (i_ != p_.size()) throw Unsupported{};
    return n;
  }

  int groups() const { return groups_; }
  std::vector<UnitSet>& sets() { return sets_; }

 private:
  bool AtEnd() const { return i_ >= p_.size(); }
  Unit Peek() const { return p_[i_]; }

  Node ParseAlternation() {
    Node first = ParseSequence();
    if (AtEnd() || Peek() != '|') return first;
    Node alt;
    alt.kind = Node::kAlt;
    alt.kids.push_back(std::move(first));
    while (!AtEnd() && Peek() == '|') {
      ++i_;
      alt.kids.push_back(ParseSequence());
    }
    return alt;
  }

  Node ParseSequence() {
    Node seq;
    seq.kind = Node::kSeq;
    while (!AtEnd() && Peek() != '|' && Peek() != ')') seq.kids.push_back(ParseTerm());
    return seq;
  }

  Node ParseTerm() {
    Node atom = ParseAtom();
    if (AtEnd()) return atom;
    std::uint32_t min = 0, max = 0;
    const Unit c = Peek();
    if (c == '*') {
      min = 0, max = kInfinite, ++i_;
    } else if (c == '+') {
      min = 1, max = kInfinite, ++i_;
    } else if (c == '?') {
      min = 0, max = 1, ++i_;
    } else if (c == '{') {
      ++i_;
      min = ParseCount();
      max = min;
      if (!AtEnd() && Peek() == ',') {
        ++i_;
        max = (!AtEnd() && Peek() == '}') ? kInfinite : ParseCount();
      }
      if (AtEnd() || Peek() != '}' || max < min) throw Unsupported{};
      ++i_;
    } else {
      return atom;
    }
    bool greedy = true;
    if (!AtEnd() && Peek() == '?') greedy = false, ++i_;
    if (atom.kind == Node::kLineStart || atom.kind == Node::kLineEnd ||
        atom.kind == Node::kWordEdge || atom.kind == Node::kNotWordEdge) {
      throw Unsupported{};
    }
    // The language stops an optional round that matches empty; leave such
    // loops to the engine.
    if (max > min && Nullable(atom)) throw Unsupported{};
    Node rep;
    rep.kind = Node::kRepeat;
    rep.min = min, rep.max = max, rep.greedy = greedy;
    rep.kids.push_back(std::move(atom));
    return rep;
  }

  std::uint32_t ParseCount() {
    std::uint32_t v = 0;
    bool any = false;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
      v = v * 10 + (Peek() - '0');
      if (v > kMaxCount) throw Unsupported{};
      any = true;
      ++i_;
    }
    if (!any) throw Unsupported{};
    return v;
  }

  static bool Nullable(const Node& n) {
    switch (n.kind) {
      case Node::kUnit:
      case Node::kSet:
        return false;
      case Node::kGroup:
        return Nullable(n.kids[0]);
      case Node::kSeq:
        for (const Node& k : n.kids) {
          if (!Nullable(k)) return false;
        }
        return true;
      case Node::kAlt:
        for (const Node& k : n.kids) {
          if (Nullable(k)) return true;
        }
        return false;
      case Node::kRepeat:
        return n.min == 0 || Nullable(n.kids[0]);
      default:
        return true;  // assertions
    }
  }

  Node UnitNode(Unit c) {
    Node n;
    if (ignoreCase_ && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      UnitSet s;
      s.Add(c, c);
      s.FoldAsciiCase();
      return SetNode(s);
    }
    n.kind = Node::kUnit;
    n.unit = c;
    return n;
  }

  Node SetNode(const UnitSet& s) {
    Node n;
    n.kind = Node::kSet;
    if (sets_.size() >= kMaxSets) throw Unsupported{};
    n.set = static_cast<std::uint32_t>(sets_.size());
    sets_.push_back(s);
    return n;
  }

  Node Simple(Node::Kind kind) {
    Node n;
    n.kind = kind;
    return n;
  }

  Node ParseAtom() {
    const Unit c = Peek();
    ++i_;
    switch (c) {
      case '^':
        return Simple(Node::kLineStart);
      case '$':
        return Simple(Node::kLineEnd);
      case '.': {
        UnitSet s;
        s.Add('\n', '\n'), s.Add('\r', '\r'), s.Add(0x2028, 0x2029);
        s.Invert();
        return SetNode(s);
      }
      case '(': {
        if (++depth_ > kMaxNesting) throw Unsupported{};
        Node g;
        g.kind = Node::kGroup;
        if (!AtEnd() && Peek() == '?') {
          if (i_ + 1 >= p_.size() || p_[i_ + 1] != ':') throw Unsupported{};
          i_ += 2;
        } else {
          g.group = ++groups_;
        }
        g.kids.push_back(ParseAlternation());
        if (AtEnd() || Peek() != ')') throw Unsupported{};
        ++i_;
        --depth_;
        return g;
      }
      case '[':
        return SetNode(ParseClass());
      case '\\': {
        if (AtEnd()) throw Unsupported{};
        const Unit e = Peek();
        ++i_;
        if (e == 'b') return Simple(Node::kWordEdge);
        if (e == 'B') return Simple(Node::kNotWordEdge);
        UnitSet s;
        if (ClassEscape(e, &s)) return SetNode(s);
        return UnitNode(CharEscape(e));
      }
      case ')':
      case '*':
      case '+':
      case '?':
      case '{':
      case '}':
      case ']':
      case '|':
        throw Unsupported{};
      default:
        return UnitNode(c);
    }
  }

  // \d \D \s \S \w \W.
  static bool ClassEscape(Unit e, UnitSet* s) {
    switch (e) {
      case 'd':
        *s = DigitSet();
        return true;
      case 'D':
        *s = DigitSet(), s->Invert();
        return true;
      case 's':
        *s = SpaceSet();
        return true;
      case 'S':
        *s = SpaceSet(), s->Invert();
        return true;
      case 'w':
        *s = WordSet();
        return true;
      case 'W':
        *s = WordSet(), s->Invert();
        return true;
      default:
        return false;
    }
  }

  // The unit an escape stands for (after the backslash and e).
  Unit CharEscape(Unit e) {
    switch (e) {
      case 't':
        return '\t';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 'v':
        return '\v';
      case 'f':
        return '\f';
      case '0':
        if (!AtEnd() && Peek() >= '0' && Peek() <= '9') throw Unsupported{};
        return 0;
      case 'x':
        return Hex(2);
      case 'u':
        return Hex(4);
      default:
        break;
    }
    if ((e >= '0' && e <= '9') || (e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z')) {
      throw Unsupported{};  // back references, \c and the engine's own readings
    }
    return e;
  }

  Unit Hex(int digits) {
    std::uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      if (AtEnd()) throw Unsupported{};
      const Unit h = Peek();
      std::uint32_t d = 0;
      if (h >= '0' && h <= '9') {
        d = h - '0';
      } else if (h >= 'a' && h <= 'f') {
        d = h - 'a' + 10u;
      } else if (h >= 'A' && h <= 'F') {
        d = h - 'A' + 10u;
      } else {
        throw Unsupported{};
      }
      v = v * 16 + d;
      ++i_;
    }
    if (ignoreCase_ && v >= 0x80) throw Unsupported{};
    return static_cast<Unit>(v);
  }

  UnitSet ParseClass() {
    UnitSet s;
    bool negate = false;
    if (!AtEnd() && Peek() == '^') negate = true, ++i_;
    while (true) {
      if (AtEnd()) throw Unsupported{};
      if (Peek() == ']') {
        ++i_;
        break;
      }
      UnitSet escaped;
      Unit lo = 0;
      if (ClassAtom(&lo, &escaped)) {
        s.AddSet(escaped);
        if (!AtEnd() && Peek() == '-' && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
          throw Unsupported{};  // a class escape as a range end
        }
        continue;
      }
      if (!AtEnd() && Peek() == '-' && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
        ++i_;
        Unit hi = 0;
        if (ClassAtom(&hi, &escaped) || hi < lo) throw Unsupported{};
        s.Add(lo, hi);
      } else {
        s.Add(lo, lo);
      }
    }
    if (ignoreCase_) s.FoldAsciiCase();
    if (negate) s.Invert();
    return s;
  }

  // One class member: true with *set filled for a class escape, false with
  // *unit for a single unit.
  bool ClassAtom(Unit* unit, UnitSet* set) {
    if (AtEnd()) throw Unsupported{};
    const Unit c = Peek();
    ++i_;
    if (c != '\\') {
      *unit = c;
      return false;
    }
    if (AtEnd()) throw Unsupported{};
    const Unit e = Peek();
    ++i_;
    if (ClassEscape(e, set)) return true;
    if (e == 'b') {
      *unit = 0x08;
      return false;
    }
    if (e == '-') {
      *unit = '-';
      return false;
    }
    *unit = CharEscape(e);
    return false;
  }

  std::u16string_view p_;
  std::size_t i_ = 0;
  bool ignoreCase_;
  int groups_ = 0;
  int depth_ = 0;
  std::vector<UnitSet> sets_;
};

struct Program {
  std::vector<Instr> code;
  std::vector<UnitSet> sets;
  int groups = 0;
  bool multiline = false;
  bool anyStart = true;  // no filter on the first unit
  UnitSet firstUnits;    // units a match can start with, when !anyStart
  // When the pattern opens with an unbounded repeat of one unit or set X,
  // a failed start fails for the rest of its run of X as well: every
  // position the rest of the pattern could be tried at from a later start
  // in the run was tried already. leadSet is then the set of X, else -1.
  std::int64_t leadSet = -1;
};

class Compiler {
 public:
  explicit Compiler(Program* prog) : prog_(prog) {}

  void Emit(const Node& n) {
    if (prog_->code.size() > kMaxProgram) throw Unsupported{};
    switch (n.kind) {
      case Node::kUnit:
        Add(Op::kUnit, n.unit);
        break;
      case Node::kSet:
        Add(Op::kSet, n.set);
        break;
      case Node::kLineStart:
        Add(Op::kLineStart);
        break;
      case Node::kLineEnd:
        Add(Op::kLineEnd);
        break;
      case Node::kWordEdge:
        Add(Op::kWordEdge);
        break;
      case Node::kNotWordEdge:
        Add(Op::kNotWordEdge);
        break;
      case Node::kGroup:
        if (n.group >= 0) Add(Op::kSave, static_cast<std::uint32_t>(2 * n.group));
        Emit(n.kids[0]);
        if (n.group >= 0) Add(Op::kSave, static_cast<std::uint32_t>(2 * n.group + 1));
        break;
      case Node::kSeq:
        for (const Node& k : n.kids) Emit(k);
        break;
      case Node::kAlt: {
        std::vector<std::size_t> jumps;
        for (std::size_t k = 0; k < n.kids.size(); ++k) {
          if (k + 1 < n.kids.size()) {
            const std::size_t split = Add(Op::kSplit);
            prog_->code[split].a = Here();
            Emit(n.kids[k]);
            jumps.push_back(Add(Op::kJump));
            prog_->code[split].b = Here();
          } else {
            Emit(n.kids[k]);
          }
        }
        for (std::size_t j : jumps) prog_->code[j].a = Here();
        break;
      }
      case Node::kRepeat:
        EmitRepeat(n);
        break;
    }
  }

 private:
  std::uint32_t Here() const { return static_cast<std::uint32_t>(prog_->code.size()); }

  std::size_t Add(Op op, std::uint32_t a = 0, std::uint32_t b = 0) {
    prog_->code.push_back(Instr{op, a, b});
    return prog_->code.size() - 1;
  }

  // Capture slots of the groups inside n, as [first, last] group numbers.
  static void GroupRange(const Node& n, int* lo, int* hi) {
    if (n.kind == Node::kGroup && n.group >= 0) {
      *lo = *lo < 0 ? n.group : std::min(*lo, n.group);
      *hi = std::max(*hi, n.group);
    }
    for (const Node& k : n.kids) GroupRange(k, lo, hi);
  }

  // One round of a repeated atom; its groups start each round undefined.
  void EmitRound(const Node& atom, int lo, int hi) {
    if (lo >= 0) {
      Add(Op::kClear, static_cast<std::uint32_t>(2 * lo), static_cast<std::uint32_t>(2 * hi + 1));
    }
    Emit(atom);
  }

  // The branch that continues the loop goes first when greedy.
  void SetSplit(std::size_t split, std::uint32_t loop, std::uint32_t exit, bool greedy) {
    prog_->code[split].a = greedy ? loop : exit;
    prog_->code[split].b = greedy ? exit : loop;
  }

  void EmitRepeat(const Node& n) {
    const Node& atom = n.kids[0];
    if (n.greedy && n.max == kInfinite && (atom.kind == Node::kSet || atom.kind == Node::kUnit)) {
      Add(Op::kRun, SetOf(atom), n.min);
      return;
    }
    int lo = -1, hi = -1;
    GroupRange(atom, &lo, &hi);
    for (std::uint32_t k = 0; k < n.min; ++k) EmitRound(atom, lo, hi);
    if (n.max == kInfinite) {
      const std::size_t split = Add(Op::kSplit);
      const std::uint32_t body = Here();
      EmitRound(atom, lo, hi);
      Add(Op::kJump, static_cast<std::uint32_t>(split));
      SetSplit(split, body, Here(), n.greedy);
      return;
    }
    std::vector<std::size_t> splits;
    for (std::uint32_t k = n.min; k < n.max; ++k) {
      splits.push_back(Add(Op::kSplit));
      EmitRound(atom, lo, hi);
    }
    for (std::size_t s : splits) SetSplit(s, static_cast<std::uint32_t>(s + 1), Here(), n.greedy);
  }

  // The set of a one-unit atom.
  std::uint32_t SetOf(const Node& atom) {
    if (atom.kind == Node::kSet) return atom.set;
    UnitSet s;
    s.Add(atom.unit, atom.unit);
    prog_->sets.push_back(s);
    return static_cast<std::uint32_t>(prog_->sets.size() - 1);
  }

  Program* prog_;
};

// Which units can start a match: follows the program from its start through
// splits, jumps and saves; an assertion or an empty match lifts the filter.
void ComputeFirstUnits(Program* prog) {
  std::vector<bool> seen(prog->code.size(), false);
  std::vector<std::uint32_t> todo{0};
  prog->anyStart = false;
  while (!todo.empty()) {
    const std::uint32_t pc = todo.back();
    todo.pop_back();
    if (seen[pc]) continue;
    seen[pc] = true;
    const Instr& in = prog->code[pc];
    switch (in.op) {
      case Op::kUnit:
        prog->firstUnits.Add(static_cast<Unit>(in.a), static_cast<Unit>(in.a));
        break;
      case Op::kSet:
        prog->firstUnits.AddSet(prog->sets[in.a]);
        break;
      case Op::kRun:
        prog->firstUnits.AddSet(prog->sets[in.a]);
        if (in.b == 0) todo.push_back(pc + 1);
        break;
      case Op::kSplit:
        todo.push_back(in.a), todo.push_back(in.b);
        break;
      case Op::kJump:
        todo.push_back(in.a);
        break;
      case Op::kSave:
      case Op::kClear:
        todo.push_back(pc + 1);
        break;
      default:
        prog->anyStart = true;
        return;
    }
  }
}

// Compiles pattern with the flags; false when it lies outside the subset.
bool CompileFast(std::u16string_view pattern, bool ignoreCase, bool multiline, Program* prog) {
  try {
    PatternParser parser(pattern, ignoreCase);
    Node root = parser.Parse();
    prog->groups = parser.groups();
    prog->sets = std::move(parser.sets());
    prog->multiline = multiline;
    if (root.kind == Node::kSeq && !root.kids.empty() && root.kids[0].kind == Node::kRepeat &&
        root.kids[0].max == kInfinite) {
      const Node& atom = root.kids[0].kids[0];
      if (atom.kind == Node::kSet) {
        prog->leadSet = atom.set;
      } else if (atom.kind == Node::kUnit) {
        UnitSet s;
        s.Add(atom.unit, atom.unit);
        prog->leadSet = static_cast<std::int64_t>(prog->sets.size());
        prog->sets.push_back(s);
      }
    }
    Compiler compiler(prog);
    Node whole;
    whole.kind = Node::kGroup;
    whole.group = 0;
    whole.kids.push_back(std::move(root));
    compiler.Emit(whole);
    prog->code.push_back(Instr{Op::kMatch});
    if (prog->code.size() > kMaxProgram) return false;
    ComputeFirstUnits(prog);
    return true;
  } catch (const Unsupported&) {
    return false;
  }
}

// The backtracking machine. Captures are slots of UTF-16 indexes (-1:
// undefined); the stack holds both pending branches and the old values of
// overwritten slots, so a failure unwinds exactly what the branch changed.
class Machine {
 public:
  Machine(const Program& prog, std::u16string_view text, std::uint64_t budget)
      : prog_(prog),
        text_(text),
        budget_(budget),
        slots_(static_cast<std::size_t>(2 * (prog.groups + 1)), -1) {}

  enum class Result { kMatch, kNoMatch, kOutOfBudget };

  // Leftmost match starting at or after from; on kMatch the slots hold it.
  Result Find(std::size_t from) {
    for (std::size_t start = from; start <= text_.size(); ++start) {
      if (!prog_.anyStart && (start == text_.size() || !prog_.firstUnits.Has(text_[start]))) {
        continue;
      }
      const Result r = MatchAt(start);
      if (r != Result::kNoMatch) return r;
      if (prog_.leadSet >= 0) {
        const UnitSet& lead = prog_.sets[static_cast<std::size_t>(prog_.leadSet)];
        if (start < text_.size() && lead.Has(text_[start])) {
          while (start + 1 < text_.size() && lead.Has(text_[start + 1])) ++start;
        }
      }
    }
    return Result::kNoMatch;
  }

  const std::vector<std::int64_t>& slots() const { return slots_; }

 private:
  enum class Kind : std::uint8_t { kBranch, kUndo, kRun };
  struct Entry {
    std::uint32_t pc;  // kUndo: slot
    Kind kind;
    std::int64_t value;  // kBranch, kRun: position; kUndo: old slot value
    std::int64_t low;    // kRun: the shortest end the run may give back to
  };

  bool WordAt(std::size_t i) const { return i < text_.size() && IsWordUnit(text_[i]); }

  void SetSlot(std::uint32_t slot, std::int64_t v) {
    stack_.push_back(Entry{slot, Kind::kUndo, slots_[slot], 0});
    slots_[slot] = v;
  }

  Result MatchAt(std::size_t start) {
    std::fill(slots_.begin(), slots_.end(), -1);
    stack_.clear();
    std::uint32_t pc = 0;
    std::size_t sp = start;
    const std::size_t n = text_.size();
    while (true) {
      if (steps_++ > budget_) return Result::kOutOfBudget;
      const Instr& in = prog_.code[pc];
      bool ok = true;
      switch (in.op) {
        case Op::kUnit:
          ok = sp < n && text_[sp] == in.a;
          if (ok) ++sp, ++pc;
          break;
        case Op::kSet:
          ok = sp < n && prog_.sets[in.a].Has(text_[sp]);
          if (ok) ++sp, ++pc;
          break;
        case Op::kSplit:
          stack_.push_back(Entry{in.b, Kind::kBranch, static_cast<std::int64_t>(sp), 0});
          pc = in.a;
          break;
        case Op::kRun: {
          const UnitSet& set = prog_.sets[in.a];
          std::size_t end = sp;
          while (end < n && set.Has(text_[end])) ++end;
          steps_ += (end - sp) / 8;
          const std::size_t low = sp + in.b;
          ok = end >= low;
          if (ok) {
            if (end > low) {
              stack_.push_back(Entry{pc + 1, Kind::kRun, static_cast<std::int64_t>(end) - 1,
                                     static_cast<std::int64_t>(low)});
            }
            sp = end;
            ++pc;
          }
          break;
        }
        case Op::kJump:
          pc = in.a;
          break;
        case Op::kSave:
          SetSlot(in.a, static_cast<std::int64_t>(sp));
          ++pc;
          break;
        case Op::kClear:
          for (std::uint32_t s = in.a; s <= in.b; ++s) {
            if (slots_[s] != -1) SetSlot(s, -1);
          }
          ++pc;
          break;
        case Op::kLineStart:
          ok = sp == 0 || (prog_.multiline && IsLineTerminator(text_[sp - 1]));
          ++pc;
          break;
        case Op::kLineEnd:
          ok = sp == n || (prog_.multiline && IsLineTerminator(text_[sp]));
          ++pc;
          break;
        case Op::kWordEdge:
        case Op::kNotWordEdge: {
          const bool edge = (sp > 0 && WordAt(sp - 1)) != WordAt(sp);
          ok = edge == (in.op == Op::kWordEdge);
          ++pc;
          break;
        }
        case Op::kMatch:
          return Result::kMatch;
      }
      if (ok) continue;
      // Backtrack to the latest pending branch, undoing slot writes.
      while (true) {
        if (stack_.empty()) return Result::kNoMatch;
        Entry& top = stack_.back();
        if (top.kind == Kind::kRun) {
          // Give back one more unit; keep the entry while more remain.
          pc = top.pc;
          sp = static_cast<std::size_t>(top.value);
          if (top.value > top.low) {
            --top.value;
          } else {
            stack_.pop_back();
          }
          break;
        }
        const Entry e = top;
        stack_.pop_back();
        if (e.kind == Kind::kUndo) {
          slots_[e.pc] = e.value;
        } else {
          pc = e.pc;
          sp = static_cast<std::size_t>(e.value);
          break;
        }
      }
    }
  }

  const Program& prog_;
  std::u16string_view text_;
  std::uint64_t budget_;
  std::uint64_t steps_ = 0;
  std::vector<std::int64_t> slots_;
  std::vector<Entry> stack_;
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
  bool engineLoaded = false;  // support script, pattern and subject are in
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

bool RegexObject::RunFast(State& state, bool ignoreCase, bool multiline, bool global) {
  Program prog;
  if (!CompileFast(TextToWide(state.pattern, kCodePageGb18030), ignoreCase, multiline, &prog)) {
    return false;
  }
  const std::u16string subject = TextToWide(state.subject, kCodePageGb18030);
  UnitCursor cursor(state.subject);
  if (static_cast<std::int64_t>(subject.size()) != UnitCursor(cursor).TotalUnits()) {
    return false;  // bytes that are not GB18030: the engine path copes
  }
  const std::uint64_t budget = 10'000'000 + 100 * static_cast<std::uint64_t>(subject.size());
  Machine machine(prog, subject, budget);
  std::vector<State::Match> matches;
  std::vector<std::string> groups;
  std::size_t from = 0;
  while (from <= subject.size()) {
    const Machine::Result r = machine.Find(from);
    if (r == Machine::Result::kOutOfBudget) return false;
    if (r == Machine::Result::kNoMatch) break;
    const std::vector<std::int64_t>& slots = machine.slots();
    const std::size_t begin = cursor.ByteAt(slots[0]);
    const UnitCursor atBegin = cursor;
    const std::size_t end = cursor.ByteAt(slots[1]);
    matches.push_back(
        State::Match{static_cast<std::int64_t>(begin), state.subject.substr(begin, end - begin)});
    for (int g = 1; g <= prog.groups; ++g) {
      const std::int64_t gs = slots[static_cast<std::size_t>(2 * g)];
      const std::int64_t ge = slots[static_cast<std::size_t>(2 * g + 1)];
      if (gs < 0 || ge < 0) {
        groups.emplace_back();
        continue;
      }
      UnitCursor c = atBegin;
      const std::size_t gb = c.ByteAt(gs);
      groups.push_back(state.subject.substr(gb, c.ByteAt(ge) - gb));
    }
    if (!global) break;
    from = static_cast<std::size_t>(slots[1]) + (slots[1] == slots[0] ? 1 : 0);
  }
  state.groupCount = matches.empty() ? 0 : prog.groups;
  state.matches = std::move(matches);
  state.groups = std::move(groups);
  return true;
}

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

  if (RunFast(*state, !caseSensitive, multiline, global)) {
    state->ran = true;
    return true;
  }

  if (!LoadEngine(host, state->pattern, TextToUtf8(state->subject))) return false;
  state->engineLoaded = true;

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
  if (!state_->engineLoaded) {
    if (!LoadEngine(host, state_->pattern, TextToUtf8(state_->subject))) return {};
    state_->engineLoaded = true;
  }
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
