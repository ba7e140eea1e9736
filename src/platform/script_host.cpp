#include "platform/script_host.h"

#include <duktape.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "base/utf8.h"

namespace pelorin::platform {
namespace {

// --- UTF-8 <-> the engine's form -------------------------------------------
// The engine keeps strings as CESU-8: a character beyond U+FFFF is a pair of
// 3-byte surrogates. A 4-byte UTF-8 sequence handed in unchanged would count
// as one character, so string lengths and regular-expression indexes would
// not be the language's UTF-16 ones.

constexpr std::uint32_t kReplacement = kReplacementCharacter;

// Surrogates allowed, so CESU-8 halves decode too.
std::size_t DecodeOne(std::string_view s, std::size_t i, std::uint32_t* cp) {
  return DecodeUtf8(s, i, cp, true);
}

bool IsHighSurrogate(std::uint32_t cp) {
  return cp >= 0xD800 && cp <= 0xDBFF;
}
bool IsLowSurrogate(std::uint32_t cp) {
  return cp >= 0xDC00 && cp <= 0xDFFF;
}

// UTF-8 into the engine's form. Text without 4-byte sequences, the usual
// case, is already in that form and is returned as is (no copy).
std::string_view ToEngine(std::string_view utf8, std::string* storage) {
  bool needsWork = false;
  for (char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0xF0) {
      needsWork = true;
      break;
    }
  }
  if (!needsWork) return utf8;
  storage->clear();
  storage->reserve(utf8.size() + utf8.size() / 2);
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::uint32_t cp = 0;
    const std::size_t n = DecodeOne(utf8, i, &cp);
    if (cp >= 0x10000) {
      const std::uint32_t v = cp - 0x10000;
      AppendUtf8(storage, 0xD800 + (v >> 10));
      AppendUtf8(storage, 0xDC00 + (v & 0x3FF));
    } else if (n == 1 && cp == kReplacement) {
      AppendUtf8(storage, kReplacement);
    } else {
      storage->append(utf8.substr(i, n));
    }
    i += n;
  }
  return *storage;
}

// The engine's form into UTF-8: surrogate pairs joined, lone surrogates
// replaced.
void FromEngine(const char* data, std::size_t size, std::string* out) {
  const std::string_view s(data, size);
  if (s.find('\xED') == std::string_view::npos) {
    out->assign(s);
    return;
  }
  out->clear();
  out->reserve(size);
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp = 0;
    const std::size_t n = DecodeOne(s, i, &cp);
    if (IsHighSurrogate(cp)) {
      std::uint32_t low = 0;
      if (i + n < s.size() && DecodeOne(s, i + n, &low) == 3 && IsLowSurrogate(low)) {
        AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        i += n + 3;
        continue;
      }
      AppendUtf8(out, kReplacement);
    } else if (IsLowSurrogate(cp)) {
      AppendUtf8(out, kReplacement);
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
}

// --- reading values ---------------------------------------------------------

duk_ret_t CoerceToString(duk_context* ctx, void*) {
  duk_to_string(ctx, -1);
  return 1;
}

duk_ret_t CoerceToNumber(duk_context* ctx, void*) {
  duk_to_number(ctx, -1);
  return 1;
}

// Reads the value at idx into *out. Runs inside a protected call; keeps no
// object with a destructor alive across engine calls (an engine error jumps
// straight out of this frame).
void ReadValue(duk_context* ctx, duk_idx_t idx, ScriptValue* out) {
  idx = duk_normalize_index(ctx, idx);
  out->text.clear();
  out->number = std::numeric_limits<double>::quiet_NaN();
  out->flag = false;
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_UNDEFINED:
    case DUK_TYPE_NONE:
      out->type = ScriptType::kUndefined;
      return;
    case DUK_TYPE_NULL:
      out->type = ScriptType::kNull;
      out->number = 0.0;
      return;
    case DUK_TYPE_BOOLEAN:
      out->type = ScriptType::kFlag;
      out->flag = duk_get_boolean(ctx, idx) != 0;
      out->number = out->flag ? 1.0 : 0.0;
      out->text = out->flag ? "true" : "false";
      return;
    case DUK_TYPE_NUMBER: {
      out->type = ScriptType::kNumber;
      out->number = duk_get_number(ctx, idx);
      out->flag = out->number != 0.0 && out->number == out->number;
      duk_dup(ctx, idx);
      duk_size_t len = 0;
      const char* p = duk_to_lstring(ctx, -1, &len);
      out->text.assign(p, len);
      duk_pop(ctx);
      return;
    }
    case DUK_TYPE_STRING: {
      out->type = ScriptType::kText;
      duk_size_t len = 0;
      const char* p = duk_get_lstring(ctx, idx, &len);
      FromEngine(p, len, &out->text);
      out->flag = len > 0;
      duk_dup(ctx, idx);
      out->number = duk_to_number(ctx, -1);
      duk_pop(ctx);
      return;
    }
    default:
      break;
  }
  if (duk_is_function(ctx, idx)) {
    out->type = ScriptType::kFunction;
  } else if (duk_is_array(ctx, idx)) {
    out->type = ScriptType::kArray;
  } else if (duk_is_object(ctx, idx)) {
    out->type = ScriptType::kObject;
  } else {
    out->type = ScriptType::kOther;
  }
  duk_dup(ctx, idx);
  out->flag = duk_to_boolean(ctx, -1) != 0;
  duk_pop(ctx);
  // String() and Number() of an object run script (toString, valueOf) that
  // may throw; a throw there leaves the field empty rather than failing.
  duk_dup(ctx, idx);
  if (duk_safe_call(ctx, CoerceToString, nullptr, 1, 1) == DUK_EXEC_SUCCESS) {
    duk_size_t len = 0;
    const char* p = duk_get_lstring(ctx, -1, &len);
    if (p != nullptr) FromEngine(p, len, &out->text);
  }
  duk_pop(ctx);
  duk_dup(ctx, idx);
  if (duk_safe_call(ctx, CoerceToNumber, nullptr, 1, 1) == DUK_EXEC_SUCCESS) {
    out->number = duk_get_number(ctx, -1);
  }
  duk_pop(ctx);
}

// --- the jobs run inside protected calls ------------------------------------

enum class JobKind { kAddCode, kEval, kEvalList, kSetText, kParseJson };

struct Job {
  JobKind kind;
  std::string_view code;  // source, string value or JSON text (engine form)
  std::string_view name;  // global variable name
  ScriptValue* value = nullptr;
  std::vector<ScriptValue>* items = nullptr;
};

duk_ret_t RunJob(duk_context* ctx, void* udata) {
  Job* job = static_cast<Job*>(udata);
  switch (job->kind) {
    case JobKind::kAddCode:
      duk_compile_raw(ctx, job->code.data(), job->code.size(),
                      DUK_COMPILE_NOSOURCE | DUK_COMPILE_NOFILENAME);
      duk_call(ctx, 0);
      return 0;
    case JobKind::kEval:
      duk_eval_raw(ctx, job->code.data(), job->code.size(),
                   DUK_COMPILE_EVAL | DUK_COMPILE_NOSOURCE | DUK_COMPILE_NOFILENAME);
      ReadValue(ctx, -1, job->value);
      return 0;
    case JobKind::kEvalList: {
      duk_eval_raw(ctx, job->code.data(), job->code.size(),
                   DUK_COMPILE_EVAL | DUK_COMPILE_NOSOURCE | DUK_COMPILE_NOFILENAME);
      if (!duk_is_array(ctx, -1)) {
        (void)duk_type_error(ctx, "value is not an array");
      }
      const duk_size_t n = duk_get_length(ctx, -1);
      job->items->clear();
      job->items->reserve(n);
      for (duk_size_t i = 0; i < n; ++i) {
        duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(i));
        job->items->emplace_back();
        ReadValue(ctx, -1, &job->items->back());
        duk_pop(ctx);
      }
      return 0;
    }
    case JobKind::kSetText:
      duk_push_global_object(ctx);
      duk_push_lstring(ctx, job->code.data(), job->code.size());
      duk_put_prop_lstring(ctx, -2, job->name.data(), job->name.size());
      return 0;
    case JobKind::kParseJson:
      duk_push_global_object(ctx);
      duk_push_lstring(ctx, job->code.data(), job->code.size());
      duk_json_decode(ctx, -1);
      duk_put_prop_lstring(ctx, -2, job->name.data(), job->name.size());
      return 0;
  }
  return 0;
}

constexpr const char* kNotReady = "script host not ready";

}  // namespace

// --- the heap, its allocator and its guard ----------------------------------

struct ScriptHost::Impl {
  // Every block the heap holds is linked here, so that after a fatal error
  // (when the heap can no longer be destroyed through the engine) all its
  // memory can still be given back.
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
    std::size_t size;
  };

  std::size_t limit = 0;
  std::size_t used = 0;
  Block head{&head, &head, 0};
  duk_context* ctx = nullptr;
  bool dead = false;
  std::jmp_buf* guard = nullptr;
  char fatalMessage[128] = {};

  explicit Impl(std::size_t memoryLimit) : limit(memoryLimit) {
    duk_context* created = nullptr;
    Guarded([this, &created] {
      created = duk_create_heap(&Impl::Alloc, &Impl::Realloc, &Impl::Free, this, &Impl::Fatal);
    });
    if (!dead) ctx = created;
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    if (ctx != nullptr && !dead) {
      duk_context* c = ctx;
      Guarded([c] { duk_destroy_heap(c); });
    }
    ctx = nullptr;
    // After a fatal error, or should the heap have left anything behind.
    while (head.next != &head) {
      Block* b = head.next;
      Unlink(b);
      std::free(b);
    }
  }

  bool Ready() const { return ctx != nullptr && !dead; }

  void Link(Block* b) {
    b->prev = &head;
    b->next = head.next;
    head.next->prev = b;
    head.next = b;
    used += b->size;
  }

  void Unlink(Block* b) {
    b->prev->next = b->next;
    b->next->prev = b->prev;
    used -= b->size;
  }

  static void* Alloc(void* udata, duk_size_t size) {
    auto* self = static_cast<Impl*>(udata);
    if (size == 0 || size > self->limit - self->used) return nullptr;
    auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (b == nullptr) return nullptr;
    b->size = size;
    self->Link(b);
    return b + 1;
  }

  static void* Realloc(void* udata, void* ptr, duk_size_t size) {
    auto* self = static_cast<Impl*>(udata);
    if (ptr == nullptr) return Alloc(udata, size);
    if (size == 0) {
      Free(udata, ptr);
      return nullptr;
    }
    Block* old = static_cast<Block*>(ptr) - 1;
    if (size > old->size && size - old->size > self->limit - self->used) return nullptr;
    self->Unlink(old);
    auto* b = static_cast<Block*>(std::realloc(old, sizeof(Block) + size));
    if (b == nullptr) {
      self->Link(old);  // realloc failed: the old block is untouched
      return nullptr;
    }
    b->size = size;
    self->Link(b);
    return b + 1;
  }

  static void Free(void* udata, void* ptr) {
    if (ptr == nullptr) return;
    auto* self = static_cast<Impl*>(udata);
    Block* b = static_cast<Block*>(ptr) - 1;
    self->Unlink(b);
    std::free(b);
  }

  // The engine calls this on an error it cannot recover from and expects it
  // not to return. We jump back to the entry point that called into the
  // engine; the heap is abandoned from then on.
  static void Fatal(void* udata, const char* msg) {
    auto* self = static_cast<Impl*>(udata);
    if (msg != nullptr) {
      std::strncpy(self->fatalMessage, msg, sizeof(self->fatalMessage) - 1);
    }
    if (self->guard != nullptr) std::longjmp(*self->guard, 1);
    std::abort();  // unreachable: every engine call runs under Guarded
  }

  // Runs body (engine calls only: no object with a destructor may be alive
  // inside it at the moment of a fatal error). Returns false when the engine
  // met a fatal error; the host is dead then.
  template <class Body>
  bool Guarded(Body&& body) {
    std::jmp_buf jb;
    std::jmp_buf* const saved = guard;
    guard = &jb;
    if (setjmp(jb) == 0) {
      body();
      guard = saved;
      return true;
    }
    guard = saved;
    dead = true;
    return false;
  }

  // Runs a job in a protected call. On failure fills *error with the
  // engine's message.
  bool Run(Job* job, std::string* error) {
    if (!Ready()) {
      *error = kNotReady;
      return false;
    }
    duk_context* c = ctx;
    bool ok = false;
    const bool survived = Guarded([c, job, error, &ok] {
      const duk_idx_t top = duk_get_top(c);
      if (duk_safe_call(c, RunJob, job, 0, 1) == DUK_EXEC_SUCCESS) {
        ok = true;
      } else {
        duk_size_t len = 0;
        const char* p = duk_safe_to_lstring(c, -1, &len);
        FromEngine(p, len, error);
      }
      duk_set_top(c, top);
    });
    if (!survived) {
      *error = std::string("script engine fatal error: ") + fatalMessage;
      return false;
    }
    return ok;
  }
};

ScriptHost::ScriptHost(std::size_t memoryLimitBytes)
    : impl_(std::make_unique<Impl>(memoryLimitBytes)) {}

ScriptHost::~ScriptHost() = default;
ScriptHost::ScriptHost(ScriptHost&&) noexcept = default;
ScriptHost& ScriptHost::operator=(ScriptHost&&) noexcept = default;

bool ScriptHost::IsReady() const {
  return impl_ != nullptr && impl_->Ready();
}

ScriptStatus ScriptHost::AddCode(std::string_view code) {
  ScriptStatus status;
  if (impl_ == nullptr) {
    status.error = kNotReady;
    return status;
  }
  std::string storage;
  Job job{JobKind::kAddCode, ToEngine(code, &storage), {}, nullptr, nullptr};
  status.ok = impl_->Run(&job, &status.error);
  return status;
}

ScriptResult ScriptHost::Eval(std::string_view code) {
  ScriptResult result;
  if (impl_ == nullptr) {
    result.error = kNotReady;
    return result;
  }
  std::string storage;
  Job job{JobKind::kEval, ToEngine(code, &storage), {}, &result.value, nullptr};
  result.ok = impl_->Run(&job, &result.error);
  if (!result.ok) result.value = ScriptValue{};
  return result;
}

ScriptListResult ScriptHost::EvalList(std::string_view code) {
  ScriptListResult result;
  if (impl_ == nullptr) {
    result.error = kNotReady;
    return result;
  }
  std::string storage;
  Job job{JobKind::kEvalList, ToEngine(code, &storage), {}, nullptr, &result.items};
  result.ok = impl_->Run(&job, &result.error);
  if (!result.ok) result.items.clear();
  return result;
}

ScriptStatus ScriptHost::SetGlobalText(std::string_view name, std::string_view value) {
  ScriptStatus status;
  if (impl_ == nullptr || name.empty()) {
    status.error = impl_ == nullptr ? kNotReady : "empty variable name";
    return status;
  }
  std::string storage;
  Job job{JobKind::kSetText, ToEngine(value, &storage), name, nullptr, nullptr};
  status.ok = impl_->Run(&job, &status.error);
  return status;
}

ScriptStatus ScriptHost::ParseJson(std::string_view name, std::string_view json) {
  ScriptStatus status;
  if (impl_ == nullptr || name.empty()) {
    status.error = impl_ == nullptr ? kNotReady : "empty variable name";
    return status;
  }
  std::string storage;
  Job job{JobKind::kParseJson, ToEngine(json, &storage), name, nullptr, nullptr};
  status.ok = impl_->Run(&job, &status.error);
  return status;
}

std::size_t ScriptHost::MemoryInUse() const {
  return IsReady() ? impl_->used : 0;
}

void ScriptHost::SimulateFatalErrorForTest() {
  if (!IsReady()) return;
  duk_context* c = impl_->ctx;
  impl_->Guarded([c] { duk_fatal(c, "simulated fatal error"); });
}

}  // namespace pelorin::platform
