#include "core/crash_log.h"

#include "core/log.h"
#include "core/threads.h"
#include "core/unicode.h"

#include <QFile>
#include <QFileInfo>

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>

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
// Reading file, line and function from the debug information builds the symbol library's tables for
// every unit it looks at, and the library has no way to release a state: resolved in this process,
// one trace would keep tens of MiB of tables and the mapped debug sections for the rest of the run.
// So each resolution runs in a short-lived helper, a fork of this process (the same addresses, the
// same files, no program of its own to ship): it builds a state, resolves the addresses, writes the
// answers to a pipe and ends, and the tables end with it. This process keeps only a small cache of
// addresses already resolved. The helper allocates nothing on the heap (the library maps its own
// memory), and whatever happens to it (a damaged heap in a failing process, a lock held at the fork,
// a crash) this process waits for it within a bound and then names such frames by their module and
// dynamic symbol instead.
//
// A helper that failed (crashed, ended without answering every address) or ran out of time is not
// started again for the rest of the process: what made it fail (a lock another thread kept, a damaged
// heap, debug information the library cannot read) most likely makes the next one fail too, and every
// try would cost a trace the whole bound again, on whatever thread asked for it (the window watch asks
// on the GUI thread). From then on frames not in the cache are named at once by module and symbol.

constexpr int RESOLVE_BOUND_MS = 10000;
constexpr std::size_t CACHE_LIMIT = 512;

// The helper's settings and record; tests change the first two through crash_log::for_tests.
std::atomic<int> helper_bound_ms{RESOLVE_BOUND_MS};
std::atomic<void (*)()> helper_first_step{nullptr};
std::atomic<int> helpers_started_count{0};
std::atomic<int> last_helper_wait_status{-1};
std::atomic<bool> helpers_off{false};

struct ResolvedLine {
  std::string file;  // empty: no file from debug information
  int line = 0;
  std::string function;
};

struct Resolved {
  std::vector<ResolvedLine> lines;  // innermost first; inlined calls come before the physical function
  std::string symbol;               // the ELF symbol holding the address, empty when unknown
};

// What the helper writes, for every address in turn: any number of 'L' records (line, file,
// function), then an optional 'S' record (the symbol), then 'N'. A string is its length as an int32,
// -1 for none, and its bytes.
class HelperOutput {
 public:
  explicit HelperOutput(int fd) : fd_(fd) {}
  void byte(char c) { put(&c, 1); }
  void number(std::int32_t n) { put(&n, sizeof n); }
  void text(const char* s) {
    if (s == nullptr) {
      number(-1);
      return;
    }
    const std::size_t length = std::strlen(s);
    const std::int32_t clipped = static_cast<std::int32_t>(std::min<std::size_t>(length, 4096));
    number(clipped);
    put(s, static_cast<std::size_t>(clipped));
  }
  bool flush() {
    std::size_t done = 0;
    while (done < used_) {
      const ssize_t n = ::write(fd_, buffer_ + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    used_ = 0;
    return true;
  }

 private:
  void put(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
      if (used_ == sizeof buffer_ && !flush()) ::_exit(3);
      const std::size_t room = std::min(size, sizeof buffer_ - used_);
      std::memcpy(buffer_ + used_, bytes, room);
      used_ += room;
      bytes += room;
      size -= room;
    }
  }

  int fd_;
  char buffer_[8192];
  std::size_t used_ = 0;
};

int helper_on_line(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* out = static_cast<HelperOutput*>(data);
  out->byte('L');
  out->number(line);
  out->text(file);
  out->text(function);
  return 0;
}

void helper_on_symbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  if (symbol == nullptr) return;
  auto* out = static_cast<HelperOutput*>(data);
  out->byte('S');
  out->text(symbol);
}

void helper_on_error(void*, const char*, int) {}

// The helper's whole life, in the forked child: nothing here returns.
[[noreturn]] void run_helper(int fd, const std::uintptr_t* pcs, int count, void (*first_step)(), int bound_ms) {
  // A crash in here ends the helper, not a handler inherited from the program.
  for (const int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGPIPE}) ::signal(signal_number, SIG_DFL);
  // Ends a helper whose parent is gone; the parent itself kills it at the bound.
  ::alarm(static_cast<unsigned>(std::max(bound_ms, RESOLVE_BOUND_MS) / 1000 + 1));
  // Hold no other descriptor of the program open (a peer waiting for an end of file would wait on us).
  if (fd > 3) ::close_range(3, static_cast<unsigned>(fd - 1), 0);
  ::close_range(static_cast<unsigned>(fd + 1), ~0U, 0);
  if (first_step != nullptr) first_step();
  HelperOutput out(fd);
  backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/0, helper_on_error, nullptr);
  for (int i = 0; i < count; ++i) {
    if (state != nullptr) {
      backtrace_pcinfo(state, pcs[i], helper_on_line, helper_on_error, &out);
      backtrace_syminfo(state, pcs[i], helper_on_symbol, helper_on_error, &out);
    }
    out.byte('N');
  }
  ::_exit(out.flush() ? 0 : 2);
}

// Reads what the helper wrote; answers the addresses resolved completely, in order.
class HelperInput {
 public:
  explicit HelperInput(const std::string& bytes) : bytes_(bytes) {}
  std::vector<Resolved> records() {
    std::vector<Resolved> out;
    Resolved current;
    while (at_ < bytes_.size()) {
      const char tag = bytes_[at_++];
      if (tag == 'L') {
        ResolvedLine line;
        std::int32_t number = 0;
        if (!read_number(number) || !read_text(line.file) || !read_text(line.function)) break;
        line.line = number;
        current.lines.push_back(std::move(line));
      } else if (tag == 'S') {
        if (!read_text(current.symbol)) break;
      } else if (tag == 'N') {
        out.push_back(std::move(current));
        current = Resolved{};
      } else {
        break;
      }
    }
    return out;
  }

 private:
  bool read_number(std::int32_t& n) {
    if (bytes_.size() - at_ < sizeof n) return false;
    std::memcpy(&n, bytes_.data() + at_, sizeof n);
    at_ += sizeof n;
    return true;
  }
  bool read_text(std::string& s) {
    std::int32_t length = 0;
    if (!read_number(length)) return false;
    if (length < 0) {
      s.clear();
      return true;
    }
    if (bytes_.size() - at_ < static_cast<std::size_t>(length)) return false;
    s.assign(bytes_.data() + at_, static_cast<std::size_t>(length));
    at_ += static_cast<std::size_t>(length);
    return true;
  }

  const std::string& bytes_;
  std::size_t at_ = 0;
};

struct HelperAnswer {
  std::vector<Resolved> records;  // one per address the helper got through, in order
  bool failed = false;            // it crashed, ended without answering every address, or ran out of time
};

// Resolves `pcs` in a helper. When no helper could be started (no pipe, no fork) it answers no record
// and no failure: nothing was waited for, and a later trace may try again.
HelperAnswer resolve_in_helper(const std::vector<std::uintptr_t>& pcs) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const int bound_ms = helper_bound_ms.load();
  void (*const first_step)() = helper_first_step.load();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    run_helper(fds[1], pcs.data(), static_cast<int>(pcs.size()), first_step, bound_ms);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {};
  }
  ++helpers_started_count;
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  bool ended = false;
  while (!ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd poll_fd{fds[0], POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[16384];
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ended = n == 0;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Out of time (or the pipe failed): the helper is killed, and reaped either way, so none is left.
  int status = 0;
  if (!ended) ::kill(pid, SIGKILL);
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == pid) last_helper_wait_status = status;
  // A helper that did not finish cleanly may have written a record only in part: keep whole ones.
  HelperAnswer answer;
  answer.records = HelperInput(bytes).records();
  const bool clean_end = reaped == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  answer.failed = !ended || !clean_end || answer.records.size() < pcs.size();
  return answer;
}

// Addresses resolved before, so a trace through the same code again needs no helper; bounded, the
// oldest forgotten first.
struct ResolvedCache {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, Resolved> items;
  std::deque<std::uintptr_t> order;
};

ResolvedCache& resolved_cache() {
  static ResolvedCache* cache = new ResolvedCache;  // lives for the process: failures may be logged at exit
  return *cache;
}

// One helper at a time: concurrent traces wait for the one running and then find its answers cached.
std::mutex& helper_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// The answer for every address, from the cache or a helper; an address the helper could not answer
// is missing from the map.
std::unordered_map<std::uintptr_t, Resolved> resolve(const RawStack& raw) {
  std::unordered_map<std::uintptr_t, Resolved> out;
  ResolvedCache& cache = resolved_cache();
  const auto from_cache = [&](std::vector<std::uintptr_t>& missing) {
    missing.clear();
    std::lock_guard lock(cache.mutex);
    for (int i = 0; i < raw.count; ++i) {
      const std::uintptr_t pc = raw.pcs[i];
      if (out.count(pc)) continue;
      if (auto it = cache.items.find(pc); it != cache.items.end()) {
        out.emplace(pc, it->second);
      } else if (std::find(missing.begin(), missing.end(), pc) == missing.end()) {
        missing.push_back(pc);
      }
    }
  };
  std::vector<std::uintptr_t> missing;
  from_cache(missing);
  if (missing.empty() || helpers_off) return out;
  std::lock_guard helper_lock(helper_mutex());
  from_cache(missing);  // another thread's helper may have answered them meanwhile
  // The helper this trace waited for may have failed: then no other is started.
  if (missing.empty() || helpers_off) return out;
  HelperAnswer answer = resolve_in_helper(missing);
  if (answer.failed) helpers_off = true;
  std::vector<Resolved>& answers = answer.records;
  std::lock_guard lock(cache.mutex);
  for (std::size_t i = 0; i < answers.size() && i < missing.size(); ++i) {
    const std::uintptr_t pc = missing[i];
    if (cache.items.find(pc) == cache.items.end()) {
      if (cache.order.size() >= CACHE_LIMIT) {
        cache.items.erase(cache.order.front());
        cache.order.pop_front();
      }
      cache.items.emplace(pc, answers[i]);
      cache.order.push_back(pc);
    }
    out.emplace(pc, std::move(answers[i]));
  }
  return out;
}

QString demangled(const std::string& name) {
  if (name.empty()) return {};
  if (name.rfind("_Z", 0) == 0) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                 std::free);
    if (status == 0 && plain) return QString::fromUtf8(plain.get());
  }
  return QString::fromStdString(name);
}

QString module_name(std::uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr && *info.dli_fname != '\0') {
    return QFileInfo(QString::fromUtf8(info.dli_fname)).fileName();
  }
  return QStringLiteral("?");
}

// The dynamic symbol holding `pc`, for a frame the helper could not answer.
std::string dynamic_symbol(std::uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) return info.dli_sname;
  return {};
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
  const std::unordered_map<std::uintptr_t, Resolved> resolved = resolve(raw);
  for (int i = 0; i < raw.count; ++i) {
    const std::uintptr_t pc = raw.pcs[i];
    const auto found = resolved.find(pc);
    const std::vector<ResolvedLine> none;
    const std::vector<ResolvedLine>& lines = found != resolved.end() ? found->second.lines : none;
    const std::string symbol = found != resolved.end() ? found->second.symbol : dynamic_symbol(pc);
    bool any_file = false;
    for (const ResolvedLine& l : lines) any_file = any_file || !l.file.empty();
    if (!any_file) {
      Frame frame;
      frame.file = module_name(pc);
      frame.function = demangled(symbol);
      if (frame.function.isEmpty()) frame.function = QStringLiteral("?");
      inner_first.push_back(std::move(frame));
      continue;
    }
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const ResolvedLine& l = lines[k];
      Frame frame;
      frame.has_source_file = !l.file.empty();
      frame.file = frame.has_source_file ? QString::fromStdString(l.file) : module_name(pc);
      frame.line = l.line;
      // The last entry is the function the address lies in; its symbol carries the full name.
      const bool physical = k + 1 == lines.size();
      frame.function = physical && !symbol.empty() ? demangled(symbol) : demangled(l.function);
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

namespace for_tests {

void set_helper_bound(std::chrono::milliseconds bound) { helper_bound_ms = static_cast<int>(bound.count()); }

void set_helper_first_step(void (*step)()) { helper_first_step = step; }

int helpers_started() { return helpers_started_count; }

int last_helper_status() { return last_helper_wait_status; }

bool helpers_enabled() { return !helpers_off; }

void reset_helpers() {
  std::lock_guard helper_lock(helper_mutex());
  helper_bound_ms = RESOLVE_BOUND_MS;
  helper_first_step = nullptr;
  helpers_off = false;
  ResolvedCache& cache = resolved_cache();
  std::lock_guard lock(cache.mutex);
  cache.items.clear();
  cache.order.clear();
}

}  // namespace for_tests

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
