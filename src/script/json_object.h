// JsonObject: one JSON document held in a script engine of its own, with
// operations to load, read, change and serialise it.
//
// The document lives in the engine's global variable named by docName ("da").
// Operations name a member by a path: a member name ("ctx"), names joined by
// dots ("a.b"), or an index in brackets ("[0]"), alone or after a name
// ("list[1]"). A path is script: it is joined to docName and evaluated, so
// it must come from the program, never from outside input. Texts (paths,
// values, results) are GB18030; the engine sees them as Unicode.
//
// Backslashes in text values: SetValue stores every backslash of a text as
// U+2400, and ToJson turns every U+2400 back into a bare backslash. A text
// value holding backslashes is therefore taken to be already in the escaped
// form of a JSON string ("\u00e9" comes out as that escape). GetText returns
// the stored form (U+2400 in place of each backslash).
//
// Failures are never reported: a statement the engine rejects or that throws
// reads as the empty text, 0, false, or type Other, and changes nothing more.
// An object whose engine could not be created does nothing at all.
//
// Copies share the engine (and so the document) with the original until one
// of them runs Parse, which gives that one a fresh engine. One thread at a
// time per engine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/script_host.h"

namespace pelorin {

// Type codes of GetValueType, also accepted by Reset. Code 3 is unused.
enum class JsonType : int {
  kOther = -1,  // a function, or a path the engine cannot evaluate
  kNull = 0,    // null, or no such member
  kFlag = 1,
  kNumber = 2,
  kObject = 4,
  kArray = 5,
  kText = 6,
};

class JsonObject {
 public:
  // A new engine whose document is an empty object.
  JsonObject();
  // Copies share the engine; see above.
  JsonObject(const JsonObject&) = default;
  JsonObject& operator=(const JsonObject&) = default;
  JsonObject(JsonObject&&) noexcept = default;
  JsonObject& operator=(JsonObject&&) noexcept = default;
  ~JsonObject() = default;

  // Replaces the engine by a fresh one holding the support script and an
  // empty object as document. Leaves no engine when one cannot be created.
  void SetUpHost();

  // Replaces the engine by a fresh one and reads text into the document with
  // the engine's strict JSON parser (nothing in the text runs). Returns true
  // when the document is then neither null nor undefined. Invalid JSON
  // leaves the document null; an empty (or all white-space) text leaves it
  // undefined; both return false, as does an object without an engine.
  bool Parse(const std::string& text);

  // The compact JSON text of the document, every U+2400 written as a bare
  // backslash; "" when the document is undefined. Members come in the order
  // of GetMemberNames.
  std::string ToJson() const;

  // Sets the member at path to the text value, stored unchanged except that
  // each backslash becomes U+2400 (any character is fine, quotes and line
  // breaks included). With asExpression the member receives the value of
  // value evaluated as script; an empty expression means "{}".
  // Path joining: the path alone is evaluated first; when it gives a
  // non-empty text (an index in brackets, or the name of a global) it is
  // joined to docName directly, otherwise with a dot.
  // A member below a member that does not exist is not created.
  void SetValue(const std::string& path, const std::string& value, bool asExpression = false);
  // As above; in addition an empty value with asExpression set is replaced
  // by "{}" in the caller's variable too.
  void SetValue(const std::string& path, std::string& value, bool asExpression);

  // Sets docName.path to the value of expression, evaluated as script.
  void SetExpression(const std::string& path, const std::string& expression);

  // Sets docName.path to number, written as "%.13g" would.
  void SetNumber(const std::string& path, double number);

  // The value of docName.path as a number; 0 when absent or not a number.
  double GetNumber(const std::string& path) const;

  // The JSON text of docName.path (U+2400 left as is); "" when absent.
  std::string GetMemberJson(const std::string& path) const;

  // The member's value as text: a text as stored, a number as "%.13g"
  // writes it, anything else in the engine's text form; "" when absent.
  // With asJson, its JSON text instead (U+2400 left as is). An empty path
  // means the whole document; a path starting with "[" is joined directly.
  std::string GetText(const std::string& path, bool asJson = false) const;

  // A new object, with an engine of its own, holding a copy of the member
  // (path joined as in GetText). An absent member gives an object whose
  // document is undefined.
  JsonObject GetChild(const std::string& path) const;

  // The number of members of an object, or elements of an array, at path
  // (empty: the whole document; joined as in GetText). 0 for an absent or
  // null member; a text counts its characters.
  int GetCount(const std::string& path = "") const;

  // Appends value (a text, or with asExpression the value of the expression)
  // to the array at docName.path (empty: the document), making the target an
  // empty array first when it is not one. A text value is read as the body
  // of a single-quoted script string (escape sequences interpreted); one
  // that would end that string early (an unescaped single quote) or is
  // otherwise invalid adds nothing.
  void AddElement(const std::string& value, const std::string& path = "",
                  bool asExpression = false);

  // A new object, with an engine of its own, holding a copy of element index
  // of the array at docName.path (empty: the document). A missing element
  // gives an object whose document is undefined.
  JsonObject GetElement(int index, const std::string& path = "") const;

  // Element index of the array at docName.path (empty: the document), in the
  // engine's text form, or with asJson its JSON text; "" when missing.
  std::string GetElementText(int index, const std::string& path = "", bool asJson = false) const;

  // Sets element index of the document itself (the member named by the
  // decimal index when the document is an object). value as in AddElement.
  void SetElement(int index, const std::string& value, bool asExpression = false);

  // Removes element index of the document, later elements moving down.
  // Nothing happens when the document is not an array.
  void RemoveElement(int index);

  // path is name[index]: removes that element from the array the member
  // name holds. Only the first index counts. Nothing happens when the name
  // is empty. Backslashes stored by SetValue inside that array are read back
  // as escape sequences; when one of them starts no valid escape, the
  // element is removed all the same and every text stays as stored.
  void RemovePathElement(const std::string& path);

  // Deletes the member (path joined as in SetValue). Deleting an array
  // element leaves a hole, written as null.
  void RemoveMember(const std::string& path);

  // Replaces the document: kNull or kObject give an empty object, kArray an
  // empty array; any other code does nothing.
  void Reset(JsonType type);

  // Replaces the document by the text value (read as the body of a
  // single-quoted script string, as in AddElement), or with asExpression by
  // the value of the expression.
  void SetRoot(const std::string& value, bool asExpression = false);

  // True when docName.path holds a value other than null and undefined.
  bool HasMember(const std::string& path) const;

  // Fills names (emptied first) with the names of the members at path
  // (empty: the whole document; joined as in GetText) in enumeration order:
  // creation order for objects, "0", "1", ... for arrays. The engine keeps
  // no creation order for integer-like names ("2", not "02" or "-1"): they
  // come first, in ascending order. Returns their
  // number; 0 for an absent member.
  int GetMemberNames(std::vector<std::string>& names, const std::string& path = "") const;

  // The type of docName.path (empty: the whole document).
  JsonType GetValueType(const std::string& path = "") const;

  // Makes the document an empty object.
  void Clear();

  // The engine itself (null when there is none), for callers that run their
  // own statements on the document.
  std::shared_ptr<platform::ScriptHost> GetScriptHost() const;

 private:
  // How a path is joined to docName: always with a dot (dot rule); directly
  // when it starts with "[" (bracket rule); directly when the path alone
  // evaluates to a non-empty text (probe rule). The first two give docName
  // alone for an empty path.
  std::string DotTarget(const std::string& path) const;
  std::string BracketTarget(const std::string& path) const;
  std::string ProbeTarget(const std::string& path) const;

  std::string docName = "da";
  std::shared_ptr<platform::ScriptHost> scriptHost;
};

}  // namespace pelorin
