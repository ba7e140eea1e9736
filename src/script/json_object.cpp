#include "script/json_object.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "script/json_support.h"
#include "util/codepage.h"

namespace pelorin {

namespace {

using platform::ScriptHost;
using platform::ScriptResult;

std::string ToEngine(const std::string& text) {
  return TextToUtf8(text);
}
std::string FromEngine(const std::string& utf8) {
  return Utf8ToText(utf8);
}

// Runs statement (a text) and reads nothing back.
void Run(ScriptHost* host, const std::string& statement) {
  if (host != nullptr) {
    host->Eval(ToEngine(statement));
  }
}

// Evaluates statement; the value, or nothing when there is no engine or the
// statement fails.
bool Evaluate(ScriptHost* host, const std::string& statement, platform::ScriptValue* value) {
  if (host == nullptr) {
    return false;
  }
  ScriptResult result = host->Eval(ToEngine(statement));
  if (!result.ok) {
    return false;
  }
  *value = std::move(result.value);
  return true;
}

std::string EvaluateText(ScriptHost* host, const std::string& statement) {
  platform::ScriptValue value;
  return Evaluate(host, statement, &value) ? FromEngine(value.text) : std::string();
}

double EvaluateNumber(ScriptHost* host, const std::string& statement) {
  platform::ScriptValue value;
  if (!Evaluate(host, statement, &value) || std::isnan(value.number)) {
    return 0.0;
  }
  return value.number;
}

bool EvaluateFlag(ScriptHost* host, const std::string& statement) {
  platform::ScriptValue value;
  return Evaluate(host, statement, &value) && value.flag;
}

// number as C's "%.13g" writes it, independent of the locale.
std::string NumberText(double number) {
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::general, 13);
  if (error != std::errc()) {
    return std::string();
  }
  return std::string(buffer, end);
}

// Whether the UTF-8 text, put between two single quotes, stays one string
// literal: it must hold no single quote that a backslash does not escape.
bool FitsSingleQuotes(std::string_view utf8) {
  bool escaped = false;
  for (char c : utf8) {
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '\'') {
      return false;
    }
  }
  return true;
}

// A decimal integer as C's atoi reads it: leading blanks, a sign, digits.
int LeadingInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value < (1LL << 40)) {
      value = value * 10 + (text[i] - '0');
    }
  }
  if (negative) {
    value = -value;
  }
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int>(value);
}

// A count read from the engine, truncated toward zero.
int ToInt(double number) {
  if (!(number > -2147483648.0 && number < 2147483648.0)) {
    return 0;
  }
  return static_cast<int>(number);
}

// The value as it goes between the two q of a statement: unchanged with
// asExpression, else in single quotes. False when a text would end the
// quotes early and so run as script; the operation then does nothing.
bool QuoteUnlessExpression(const std::string& value, bool asExpression, std::string* quoted) {
  if (asExpression) {
    *quoted = value;
    return true;
  }
  if (!FitsSingleQuotes(ToEngine(value))) {
    return false;
  }
  *quoted = "'" + value + "'";
  return true;
}

}  // namespace

JsonObject::JsonObject() {
  SetUpHost();
}

void JsonObject::SetUpHost() {
  auto host = std::make_shared<ScriptHost>();
  if (!host->IsReady()) {
    scriptHost.reset();
    return;
  }
  host->AddCode(JsonSupportScript());
  host->Eval("var " + docName + "={}");
  host->Eval("var g_regexp = String.fromCharCode(9216)");
  host->Eval("var g_reg = new RegExp(g_regexp, 'g')");
  scriptHost = std::move(host);
}

bool JsonObject::Parse(const std::string& text) {
  if (scriptHost) {
    scriptHost.reset();
    SetUpHost();
  }
  if (!scriptHost) {
    return false;
  }
  ScriptHost* host = scriptHost.get();
  Run(host, "var " + docName + "=null");
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    // Nothing to read: the document is undefined, as an empty expression gives.
    Run(host, "var " + docName + "=undefined");
  } else {
    host->ParseJson(docName, ToEngine(text));
  }
  return EvaluateFlag(host, "null !=" + docName);
}

// Separator rules: how a path is joined to docName.

// Dot rule: always a dot; an empty path is the whole document where the
// operation says so.
std::string JsonObject::DotTarget(const std::string& path) const {
  return path.empty() ? docName : docName + "." + path;
}

// Bracket rule: a path starting with "[" is joined directly; an empty path is
// the whole document.
std::string JsonObject::BracketTarget(const std::string& path) const {
  if (path.empty()) {
    return docName;
  }
  return path[0] == '[' ? docName + path : docName + "." + path;
}

// Probe rule: the path is evaluated alone first; joined directly when that
// gives a non-empty text (an index in brackets, or the name of a global).
std::string JsonObject::ProbeTarget(const std::string& path) const {
  bool direct = !EvaluateText(scriptHost.get(), path).empty();
  return docName + (direct ? "" : ".") + path;
}

std::string JsonObject::ToJson() const {
  ScriptHost* host = scriptHost.get();
  platform::ScriptValue ignored;
  // A failed serialisation must not hand back the text of an earlier call.
  if (!Evaluate(host, "var strScr = JSON.stringify(" + docName + ")", &ignored)) {
    return std::string();
  }
  return EvaluateText(host, "strScr.replace(g_reg, '\\\\')");
}

void JsonObject::SetValue(const std::string& path, std::string& value, bool asExpression) {
  if (asExpression && value.empty()) {
    value = "{}";
  }
  SetValue(path, static_cast<const std::string&>(value), asExpression);
}

void JsonObject::SetValue(const std::string& path, const std::string& value, bool asExpression) {
  ScriptHost* host = scriptHost.get();
  if (host == nullptr) {
    return;
  }
  std::string target = ProbeTarget(path);
  if (asExpression) {
    Run(host, target + " = eval(" + (value.empty() ? std::string("{}") : value) + ")");
    return;
  }
  // The text goes in as a value, never as script source, so quotes, line
  // breaks and backslashes cannot change the statement.
  if (!host->SetGlobalText("g_Str", ToEngine(value)).ok) {
    return;
  }
  Run(host, "g_Str = g_Str.replace(/\\\\/g, g_regexp)");
  Run(host, target + " = g_Str");
}

void JsonObject::SetExpression(const std::string& path, const std::string& expression) {
  Run(scriptHost.get(), docName + "." + path + "= eval(" + expression + ")");
}

void JsonObject::SetNumber(const std::string& path, double number) {
  Run(scriptHost.get(), docName + "." + path + "=" + NumberText(number));
}

double JsonObject::GetNumber(const std::string& path) const {
  return EvaluateNumber(scriptHost.get(), docName + "." + path);
}

std::string JsonObject::GetMemberJson(const std::string& path) const {
  return EvaluateText(scriptHost.get(), "JSON.stringify(" + docName + "." + path + ")");
}

std::string JsonObject::GetText(const std::string& path, bool asJson) const {
  ScriptHost* host = scriptHost.get();
  std::string target = BracketTarget(path);
  if (asJson) {
    return EvaluateText(host, "JSON.stringify(" + target + ")");
  }
  if (host == nullptr) {
    return std::string();
  }
  if (GetValueType(path) == JsonType::kNumber) {
    return NumberText(EvaluateNumber(host, target));
  }
  return EvaluateText(host, target);
}

JsonObject JsonObject::GetChild(const std::string& path) const {
  JsonObject child;
  child.Parse(EvaluateText(scriptHost.get(), "JSON.stringify(" + BracketTarget(path) + ")"));
  return child;
}

int JsonObject::GetCount(const std::string& path) const {
  return ToInt(EvaluateNumber(scriptHost.get(), "get__count(" + BracketTarget(path) + ")"));
}

void JsonObject::AddElement(const std::string& value, const std::string& path, bool asExpression) {
  std::string quoted;
  if (!QuoteUnlessExpression(value, asExpression, &quoted)) {
    return;
  }
  std::string target = DotTarget(path);
  Run(scriptHost.get(), "if (Object.prototype.toString.call(" + target +
                            ") != '[object Array]') { " + target + "=new Array();} " + target +
                            ".push(" + quoted + ")");
}

JsonObject JsonObject::GetElement(int index, const std::string& path) const {
  JsonObject element;
  element.Parse(EvaluateText(
      scriptHost.get(), "JSON.stringify(" + DotTarget(path) + "[" + std::to_string(index) + "])"));
  return element;
}

std::string JsonObject::GetElementText(int index, const std::string& path, bool asJson) const {
  std::string element = DotTarget(path) + "[" + std::to_string(index) + "]";
  return EvaluateText(scriptHost.get(), asJson ? "JSON.stringify(" + element + ")" : element);
}

void JsonObject::SetElement(int index, const std::string& value, bool asExpression) {
  std::string quoted;
  if (!QuoteUnlessExpression(value, asExpression, &quoted)) {
    return;
  }
  Run(scriptHost.get(), docName + "[" + std::to_string(index) + "]=" + quoted);
}

void JsonObject::RemoveElement(int index) {
  Run(scriptHost.get(), docName + ".splice(" + std::to_string(index) + ",1)");
}

void JsonObject::RemovePathElement(const std::string& path) {
  std::size_t open = path.find('[');
  std::string name = open == std::string::npos ? std::string() : path.substr(0, open);
  if (name.empty() || !scriptHost) {
    return;
  }
  std::size_t close = path.find(']', open + 1);
  int index = close == std::string::npos
                  ? 0
                  : LeadingInteger(std::string_view(path).substr(open + 1, close - open - 1));
  JsonObject shortened;
  shortened.Parse(GetText(name, true));
  shortened.RemoveElement(index);
  // The shortened array comes back through the strict parser, not as script:
  // its texts may hold anything.
  if (scriptHost->ParseJson("g_Elem", ToEngine(shortened.ToJson())).ok) {
    Run(scriptHost.get(), docName + "." + name + "= g_Elem");
    return;
  }
  // A stored backslash that starts no JSON escape ("C:\dir") makes that text
  // unreadable: the element is then removed in place, the texts kept as stored.
  Run(scriptHost.get(), "if (Object.prototype.toString.call(" + docName + "." + name +
                            ") == '[object Array]') " + docName + "." + name + ".splice(" +
                            std::to_string(index) + ",1)");
}

void JsonObject::RemoveMember(const std::string& path) {
  if (scriptHost) {
    Run(scriptHost.get(), "delete " + ProbeTarget(path));
  }
}

void JsonObject::Reset(JsonType type) {
  if (type == JsonType::kNull || type == JsonType::kObject) {
    Run(scriptHost.get(), "var " + docName + "={}");
  } else if (type == JsonType::kArray) {
    Run(scriptHost.get(), "var " + docName + "=new Array()");
  }
}

void JsonObject::SetRoot(const std::string& value, bool asExpression) {
  std::string quoted;
  if (QuoteUnlessExpression(value, asExpression, &quoted)) {
    Run(scriptHost.get(), docName + "=" + quoted);
  }
}

bool JsonObject::HasMember(const std::string& path) const {
  return EvaluateFlag(scriptHost.get(), docName + "." + path + " !=null");
}

int JsonObject::GetMemberNames(std::vector<std::string>& names, const std::string& path) const {
  names.clear();
  ScriptHost* host = scriptHost.get();
  if (host == nullptr) {
    return 0;
  }
  // Every name the for-in loop enumerates, less the two inherited helpers
  // (an own member of the same name stays). Gathered as a list, so names
  // holding a comma or ending in a helper's name arrive whole.
  platform::ScriptListResult list = host->EvalList(
      "var ary=[]; (function (t) { for (key in t) { "
      "if (Object.prototype.hasOwnProperty.call(t, key) || "
      "(key !== 'toJSONString' && key !== 'parseJSON')) ary.push(key); } })(" +
      BracketTarget(path) + "); ary");
  Run(host, "ary=null");
  if (list.ok) {
    for (const platform::ScriptValue& item : list.items) {
      names.push_back(FromEngine(item.text));
    }
  }
  return static_cast<int>(names.size());
}

JsonType JsonObject::GetValueType(const std::string& path) const {
  ScriptHost* host = scriptHost.get();
  std::string target = DotTarget(path);
  if (EvaluateFlag(host, target + "==null")) {
    return JsonType::kNull;
  }
  std::string type = EvaluateText(host, "typeof (" + target + ")");
  if (type == "string") return JsonType::kText;
  if (type == "number") return JsonType::kNumber;
  if (type == "boolean") return JsonType::kFlag;
  if (type == "object") {
    return GetText(path, true).starts_with('[') ? JsonType::kArray : JsonType::kObject;
  }
  return JsonType::kOther;
}

void JsonObject::Clear() {
  Run(scriptHost.get(), docName + "={}");
}

std::shared_ptr<platform::ScriptHost> JsonObject::GetScriptHost() const {
  return scriptHost;
}

}  // namespace pelorin
