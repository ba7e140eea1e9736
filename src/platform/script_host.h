// The script host: one embedded JavaScript engine (a Duktape heap) behind a
// small interface, for the regex and JSON objects.
//
// Every string that crosses this interface is UTF-8, without zero bytes.
// Callers convert program texts (GB18030) at their own edge; the host turns
// UTF-8 into the engine's internal form and back, so a character outside the
// Basic Multilingual Plane is two UTF-16 units inside the engine (its
// .length, its regular-expression indexes) as the language requires. A lone
// surrogate that leaves the engine becomes U+FFFD.
//
// Safety: the heap has a memory cap (an allocation past it fails, which the
// script sees as a RangeError that the failing call reports); every engine
// call is a protected call, so a script error, a syntax error or running out
// of memory is an ordinary failure result. An internal fatal error of the
// engine does not abort the process either: the host catches it, stops using
// the heap (IsReady() turns false, every later call fails) and releases the
// heap's memory when it is destroyed. There is no execution time limit: the
// code a caller hands over must terminate (the engine itself bounds the
// steps of a single regular-expression match).
//
// One host is used by one thread at a time. Not copyable; movable (the moved
// from host is not ready).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::platform {

// The type of a script value, as the host reads it.
enum class ScriptType {
  kUndefined,
  kNull,
  kFlag,  // boolean
  kNumber,
  kText,  // string
  kArray,
  kFunction,  // anything callable
  kObject,    // any other object
  kOther,     // engine-specific values (buffers, pointers)
};

// A script value read out of the engine.
//   text:   the string itself for a string; "" for undefined and null; the
//           engine's String(value) for everything else ("true", "12.5",
//           "1,2" for an array [1,2], "[object Object]"); "" when that
//           conversion throws.
//   number: the engine's Number(value) (NaN where that gives NaN or throws).
//   flag:   the engine's Boolean(value).
struct ScriptValue {
  ScriptType type = ScriptType::kUndefined;
  std::string text;
  double number = 0.0;
  bool flag = false;
};

// Outcome of a call that yields no value. On failure, error holds the
// engine's message ("SyntaxError: ...", "RangeError: alloc failed", ...) or
// the host's own ("script host not ready").
struct ScriptStatus {
  bool ok = false;
  std::string error;
};

// Outcome of Eval: value is meaningful only when ok.
struct ScriptResult {
  bool ok = false;
  std::string error;
  ScriptValue value;
};

// Outcome of EvalList: the elements of the array the code evaluated to, each
// read as by Eval (a nested array or object as its String form).
struct ScriptListResult {
  bool ok = false;
  std::string error;
  std::vector<ScriptValue> items;
};

class ScriptHost {
 public:
  static constexpr std::size_t kDefaultMemoryLimit = 64u << 20;  // 64 MiB

  // Creates the engine with a cap on the bytes the heap may hold at once.
  // When the heap cannot be created (the cap is too small for the engine's
  // own start-up, or memory is short) the host is not ready and every call
  // fails; nothing is thrown.
  explicit ScriptHost(std::size_t memoryLimitBytes = kDefaultMemoryLimit);
  ~ScriptHost();
  ScriptHost(const ScriptHost&) = delete;
  ScriptHost& operator=(const ScriptHost&) = delete;
  ScriptHost(ScriptHost&&) noexcept;
  ScriptHost& operator=(ScriptHost&&) noexcept;

  // True while the heap exists and has not met a fatal error.
  bool IsReady() const;

  // Runs code as a program in the global scope (declarations and assignments
  // made there stay for later calls). The value is discarded. Fails on a
  // syntax error or an uncaught throw.
  ScriptStatus AddCode(std::string_view code);

  // Evaluates code in the global scope like an indirect eval and reads the
  // value of its last expression or statement ("var x = 1" gives undefined
  // and still declares the global x). Fails as AddCode does.
  ScriptResult Eval(std::string_view code);

  // Evaluates code like Eval; it must give an array. The elements are read
  // in order. Fails as Eval does, and when the value is not an array. Meant
  // for gathering many results in one call.
  ScriptListResult EvalList(std::string_view code);

  // Sets the global variable name to the string value, without passing the
  // value through the script parser: safe for any text. name must be an
  // identifier; the binding is created when missing.
  ScriptStatus SetGlobalText(std::string_view name, std::string_view value);

  // Sets the global variable name to the value of json under the engine's
  // strict JSON parser (no comments, no single quotes, no trailing commas,
  // nothing that runs). Fails with the parser's message on invalid JSON; the
  // variable is then left as it was.
  ScriptStatus ParseJson(std::string_view name, std::string_view json);

  // Bytes the heap holds now (0 when not ready). For tests and diagnostics.
  std::size_t MemoryInUse() const;

  // Test aid: sends the engine down the path of an internal fatal error, so
  // tests can show the process survives it. The host is not ready afterwards.
  void SimulateFatalErrorForTest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::platform
