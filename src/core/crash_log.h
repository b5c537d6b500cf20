#pragma once
// The crash log: every failure that escapes a Qt event handler, a slot or a thread body is written to
// "vesk.log" at error level with its type, its message cut short and its stack frames, and then handed
// to the registered listeners. `describe` gives the same text to callers that catch a failure
// themselves and log it.
//
// Frames are symbolised with the compiler's own libbacktrace (file, line and function from the debug
// information; the ELF symbol for code without it) in a short-lived forked helper, so that its tables
// do not stay in the program's memory; only a small cache of resolved addresses is kept. A helper that
// fails or runs out of time is not started again: from then on, for the rest of the process, frames
// not in the cache are named at once by their module and dynamic symbol. Every `throw`
// in the process records the raw stack at the throw site, so a failure caught later is described with
// the frames that raised it; a failure the process did not throw itself (made with
// std::make_exception_ptr) is described with the stack where it is described.

#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

namespace vesk::crash_log {

inline constexpr int MESSAGE_LIMIT = 300;

struct Frame {
  QString file;      // source file path; for code without debug information, the module's base name
  int line = 0;      // 0 when unknown
  QString function;  // demangled; "?" when unknown
  QString source;    // the source line, trimmed, when the file can be read
  bool has_source_file = false;  // whether `file` came from debug information
};

// A stack, outermost frame first.
using Stack = std::vector<Frame>;

// The present call stack of the caller (the capture's own frames left out).
Stack current_stack();
// The stack of a failure: where it was thrown when that was recorded, else the present stack.
Stack stack_of(std::exception_ptr failure);

// The frames rendered one after another, outermost first, trailing white space removed. Each frame is
//   File "<file>", line <line>, in <function>
// followed, when the source line is known, by that line indented by four spaces. An unknown line
// number is written "?".
QString format_stack(const Stack& stack);

// "<type>: <message>\n<frames>": the message cut to MESSAGE_LIMIT characters and then "…".
QString describe(const QString& type_name, const QString& message, const Stack& stack);
// The same for a caught failure: its type name, its message and its stack (stack_of).
QString describe(std::exception_ptr failure);

// Listeners receive the stack of every uncaught failure after it was logged, on the failing thread.
using Listener = std::function<void(const Stack&)>;
// Appends a listener; the answer removes it again.
int add_listener(Listener listener);
void remove_listener(int id);

// Calls every listener over a copy of the list; a failing listener is logged as
// "crash_log: listener failed" with its stack and the next one still runs.
void notify(const Stack& stack);

// The process handler: logs "uncaught exception %s" at error level with the description, then notifies.
// A console interrupt never arrives here: the start-up turns SIGINT into a clean end of the event loop.
void handle_uncaught(std::exception_ptr failure) noexcept;
// The thread handler: logs "uncaught in thread %s %s" at error level, then notifies, on the failing thread.
void handle_thread_failure(const QString& thread_name, std::exception_ptr failure) noexcept;

// Routes the uncaught failures of the process (std::terminate with an active exception, and what the
// application's notify catches) and of every thread body (spawn_thread, boundary) to the handlers.
void install();

// ---- For tests -----------------------------------------------------------------------------------
// The resolving helper's seams. In the program the bound is 10 s and the helper takes no first step.
namespace for_tests {
// The longest wait for one helper before it is killed.
void set_helper_bound(std::chrono::milliseconds bound);
// A step each helper takes first, in the forked child, before it resolves anything; nullptr for none.
void set_helper_first_step(void (*step)());
// How many helpers were started in this process.
int helpers_started();
// The wait status of the last helper reaped, -1 before any.
int last_helper_status();
// Whether traces still start helpers (false once one failed or ran out of time).
bool helpers_enabled();
// Back to the program's start: the 10 s bound, no first step, helpers enabled again, nothing cached.
void reset_helpers();
}  // namespace for_tests

}  // namespace vesk::crash_log
