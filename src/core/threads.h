#pragma once
// The exception boundary of threads: no exception leaves a thread body. Bodies started with
// `spawn_thread` (or wrapped in `boundary`) hand an escaping failure to the process's uncaught
// handler, which the crash log installs; until then the failure is logged at error level.

#include <QString>

#include <exception>
#include <functional>
#include <thread>

namespace vesk {

using UncaughtHandler = std::function<void(const QString& thread_name, std::exception_ptr failure)>;
void set_uncaught_handler(UncaughtHandler handler);
void report_uncaught(const QString& thread_name, std::exception_ptr failure) noexcept;

// Names the calling thread (kept for the crash log; the OS name is cut to 15 bytes).
void set_current_thread_name(const QString& name);
QString current_thread_name();  // "?" when unnamed

// Starts a named thread whose body runs inside the boundary. The caller owns and joins it.
std::thread spawn_thread(const QString& name, std::function<void()> body);

// Runs `body`, reporting an escaping failure as uncaught on the current thread.
template <class F>
void boundary(F&& body) noexcept {
  try {
    body();
  } catch (...) {
    report_uncaught(current_thread_name(), std::current_exception());
  }
}

// The type name of a failure, demangled ("vesk::AuthError", "std::runtime_error"); "?" for none.
QString exception_type_name(std::exception_ptr failure);
// Its message (what()), "" when it has none or is not a std::exception.
QString exception_message(std::exception_ptr failure);

}  // namespace vesk
