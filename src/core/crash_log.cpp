#include "core/crash_log.h"

#include "core/log.h"
#include "core/threads.h"
#include "core/unicode.h"

#include <QFile>
#include <QFileInfo>

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace vesk::crash_log {
namespace {

// ---- Raw stacks ----------------------------------------------------------------------------------

constexpr int MAX_FRAMES = 64;

struct RawStack {
  std::uintptr_t pcs[MAX_FRAMES];  // call-site addresses, innermost first
  int count = 0;
};

struct UnwindCursor {
  RawStack* stack;
};

_Unwind_Reason_Code collect_frame(_Unwind_Context* context, void* arg) {
  auto* cursor = static_cast<UnwindCursor*>(arg);
  RawStack& stack = *cursor->stack;
  if (stack.count >= MAX_FRAMES) return _URC_END_OF_STACK;
  int before_instruction = 0;
  std::uintptr_t ip = _Unwind_GetIPInfo(context, &before_instruction);
  if (ip == 0) return _URC_END_OF_STACK;
  // A return address points after the call; the call itself is what belongs to the frame.
  if (!before_instruction) ip -= 1;
  stack.pcs[stack.count++] = ip;
  return _URC_NO_REASON;
}

// The stack from the frame that `return_address` returns into, outwards. The frames of the capture
// itself (and of a sanitizer's interceptors) lie inside it and are dropped.
__attribute__((noinline)) void capture(RawStack& out, void* return_address) noexcept {
  RawStack all;
  UnwindCursor cursor{&all};
  _Unwind_Backtrace(collect_frame, &cursor);
  const std::uintptr_t caller = reinterpret_cast<std::uintptr_t>(return_address) - 1;
  int start = 0;
  for (int i = 0; i < all.count; ++i) {
    if (all.pcs[i] == caller) {
      start = i;
      break;
    }
  }
  out.count = 0;
  for (int i = start; i < all.count; ++i) out.pcs[out.count++] = all.pcs[i];
}

// ---- Throw sites ---------------------------------------------------------------------------------
// Every throw records its stack beside the thrown object's address, so a failure caught far from
// where it was raised is still described with the frames that raised it.

struct ThrowRecord {
  const void* object = nullptr;
  const std::type_info* type = nullptr;
  RawStack stack;
};

constexpr int THROW_RECORDS = 32;

struct ThrowLedger {
  std::mutex mutex;
  ThrowRecord records[THROW_RECORDS];
  int next = 0;
};

ThrowLedger& ledger() {
  static ThrowLedger* l = new ThrowLedger;  // lives for the process: throws may happen during teardown
  return *l;
}

void forget_object(const void* object) noexcept {
  ThrowLedger& l = ledger();
  std::lock_guard lock(l.mutex);
  for (ThrowRecord& r : l.records) {
    if (r.object == object) r.object = nullptr;
  }
}

void remember_throw(const void* object, const std::type_info* type, void* return_address) noexcept {
  RawStack stack;
  capture(stack, return_address);
  ThrowLedger& l = ledger();
  std::lock_guard lock(l.mutex);
  for (ThrowRecord& r : l.records) {
    if (r.object == object) r.object = nullptr;
  }
  ThrowRecord& slot = l.records[l.next];
  l.next = (l.next + 1) % THROW_RECORDS;
  slot.object = object;
  slot.type = type;
  slot.stack = stack;
}

bool recorded_throw(const void* object, const std::type_info* type, RawStack& out) noexcept {
  ThrowLedger& l = ledger();
  std::lock_guard lock(l.mutex);
  for (const ThrowRecord& r : l.records) {
    if (r.object != nullptr && r.object == object && r.type != nullptr && type != nullptr && *r.type == *type) {
      out = r.stack;
      return true;
    }
  }
  return false;
}

// ---- Symbols -------------------------------------------------------------------------------------

backtrace_state* symbol_state() {
  static backtrace_state* state =
      backtrace_create_state(nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

QString demangled(const char* name) {
  if (name == nullptr || *name == '\0') return {};
  if (std::strncmp(name, "_Z", 2) == 0) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    if (status == 0 && plain) return QString::fromUtf8(plain.get());
  }
  return QString::fromUtf8(name);
}

struct LineInfo {
  const char* file;
  int line;
  const char* function;
};

int on_line(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  static_cast<std::vector<LineInfo>*>(data)->push_back({file, line, function});
  return 0;
}

void on_symbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  *static_cast<const char**>(data) = symbol;
}

QString module_name(std::uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr && *info.dli_fname != '\0') {
    return QFileInfo(QString::fromUtf8(info.dli_fname)).fileName();
  }
  return QStringLiteral("?");
}

QString source_line(const QString& file, int line) {
  if (line <= 0) return {};
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return {};
  for (int n = 1; !f.atEnd(); ++n) {
    const QByteArray text = f.readLine(4096);
    if (n == line) return QString::fromUtf8(text).trimmed();
  }
  return {};
}

// Innermost first, as captured; inlined calls become frames of their own.
Stack symbolise(const RawStack& raw) {
  Stack inner_first;
  backtrace_state* state = symbol_state();
  for (int i = 0; i < raw.count; ++i) {
    const std::uintptr_t pc = raw.pcs[i];
    std::vector<LineInfo> lines;
    const char* symbol = nullptr;
    if (state != nullptr) {
      backtrace_pcinfo(state, pc, on_line, [](void*, const char*, int) {}, &lines);
      backtrace_syminfo(state, pc, on_symbol, [](void*, const char*, int) {}, &symbol);
    }
    bool any_file = false;
    for (const LineInfo& l : lines) any_file = any_file || l.file != nullptr;
    if (!any_file) {
      Frame frame;
      frame.file = module_name(pc);
      frame.function = symbol ? demangled(symbol) : QString();
      if (frame.function.isEmpty()) frame.function = QStringLiteral("?");
      inner_first.push_back(std::move(frame));
      continue;
    }
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const LineInfo& l = lines[k];
      Frame frame;
      frame.has_source_file = l.file != nullptr;
      frame.file = l.file ? QString::fromUtf8(l.file) : module_name(pc);
      frame.line = l.line;
      // The last entry is the function the address lies in; its symbol carries the full name.
      const bool physical = k + 1 == lines.size();
      frame.function = physical && symbol ? demangled(symbol) : demangled(l.function);
      if (frame.function.isEmpty()) frame.function = QStringLiteral("?");
      if (frame.has_source_file) frame.source = source_line(frame.file, frame.line);
      inner_first.push_back(std::move(frame));
    }
  }
  return Stack(inner_first.rbegin(), inner_first.rend());
}

const void* thrown_object(const std::exception_ptr& failure) {
  // libstdc++'s exception_ptr is the address of the thrown object and nothing else.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, &failure, sizeof object);
  return object;
}

const std::type_info* thrown_type(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    return abi::__cxa_current_exception_type();
  }
}

Stack stack_of_failure(std::exception_ptr failure, void* return_address) {
  RawStack raw;
  if (!failure || !recorded_throw(thrown_object(failure), thrown_type(failure), raw)) {
    capture(raw, return_address);
  }
  return symbolise(raw);
}

// ---- Listeners -----------------------------------------------------------------------------------

struct Listeners {
  std::mutex mutex;
  std::map<int, Listener> items;  // ids grow, so the map keeps the order of registration
  int next = 1;
};

Listeners& listeners() {
  static Listeners* l = new Listeners;
  return *l;
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  if (std::exception_ptr failure = std::current_exception()) handle_uncaught(failure);
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

__attribute__((noinline)) Stack current_stack() {
  RawStack raw;
  capture(raw, __builtin_return_address(0));
  return symbolise(raw);
}

__attribute__((noinline)) Stack stack_of(std::exception_ptr failure) {
  return stack_of_failure(std::move(failure), __builtin_return_address(0));
}

QString format_stack(const Stack& stack) {
  QString out;
  for (const Frame& frame : stack) {
    if (!out.isEmpty()) out += '\n';
    out += QStringLiteral("  File \"%1\", line %2, in %3")
               .arg(frame.file, frame.line > 0 ? QString::number(frame.line) : QStringLiteral("?"), frame.function);
    if (!frame.source.isEmpty()) out += QStringLiteral("\n    ") + frame.source;
  }
  qsizetype end = out.size();
  while (end > 0 && out.at(end - 1).isSpace()) --end;
  out.truncate(end);
  return out;
}

QString describe(const QString& type_name, const QString& message, const Stack& stack) {
  try {
    QString text = message;
    if (unicode::length(text) > MESSAGE_LIMIT) text = unicode::left(text, MESSAGE_LIMIT) + QChar(0x2026);
    return type_name + QStringLiteral(": ") + text + '\n' + format_stack(stack);
  } catch (...) {
    return type_name + QStringLiteral(": ");
  }
}

__attribute__((noinline)) QString describe(std::exception_ptr failure) {
  try {
    const Stack stack = stack_of_failure(failure, __builtin_return_address(0));
    return describe(exception_type_name(failure), exception_message(failure), stack);
  } catch (...) {
    return exception_type_name(failure) + QStringLiteral(": ");
  }
}

int add_listener(Listener listener) {
  Listeners& l = listeners();
  std::lock_guard lock(l.mutex);
  const int id = l.next++;
  l.items.emplace(id, std::move(listener));
  return id;
}

void remove_listener(int id) {
  Listeners& l = listeners();
  std::lock_guard lock(l.mutex);
  l.items.erase(id);
}

void notify(const Stack& stack) {
  std::vector<Listener> copy;
  {
    Listeners& l = listeners();
    std::lock_guard lock(l.mutex);
    for (const auto& [id, listener] : l.items) copy.push_back(listener);
  }
  for (const Listener& listener : copy) {
    try {
      listener(stack);
    } catch (...) {
      log::warning(QStringLiteral("crash_log: listener failed\n") + describe(std::current_exception()));
    }
  }
}

void handle_uncaught(std::exception_ptr failure) noexcept {
  try {
    const Stack stack = stack_of(failure);
    log::error(QStringLiteral("uncaught exception ") +
               describe(exception_type_name(failure), exception_message(failure), stack));
    notify(stack);
  } catch (...) {
  }
}

void handle_thread_failure(const QString& thread_name, std::exception_ptr failure) noexcept {
  try {
    const Stack stack = stack_of(failure);
    const QString name = thread_name.isEmpty() ? QStringLiteral("?") : thread_name;
    log::error(QStringLiteral("uncaught in thread %1 %2")
                   .arg(name, describe(exception_type_name(failure), exception_message(failure), stack)));
    notify(stack);
  } catch (...) {
  }
}

void install() {
  set_uncaught_handler(
      [](const QString& thread_name, std::exception_ptr failure) { handle_thread_failure(thread_name, failure); });
  static std::once_flag once;
  std::call_once(once, [] { previous_terminate = std::set_terminate(on_terminate); });
}

}  // namespace vesk::crash_log

// ---- The throw hooks -----------------------------------------------------------------------------
// These interpose the C++ runtime's own entry points (the executable's definitions come first in the
// dynamic linker's search, before the runtime and a sanitizer's interceptor) and hand over to the next
// definition after recording. Nothing here allocates through the C++ runtime or throws.

namespace __cxxabiv1 {
extern "C" {

void* __cxa_allocate_exception(std::size_t size) _GLIBCXX_NOTHROW {
  using Allocate = void* (*)(std::size_t);
  static const Allocate next = reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
  void* object = next(size);
  // A fresh object may reuse the address of one recorded earlier; it has no throw site yet.
  vesk::crash_log::forget_object(object);
  return object;
}

void __cxa_throw(void* object, std::type_info* type, void (_GLIBCXX_CDTOR_CALLABI* destructor)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (_GLIBCXX_CDTOR_CALLABI*)(void*));
  static const Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  vesk::crash_log::remember_throw(object, type, __builtin_return_address(0));
  next(object, type, destructor);
  std::abort();  // not reached: the runtime's throw never returns
}

}  // extern "C"
}  // namespace __cxxabiv1
