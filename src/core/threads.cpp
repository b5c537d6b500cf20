/*
 * Gives threads names and carries an exception that escapes a thread body to one process-wide
 * handler. A spawned thread stores its name first and then runs its body inside the boundary,
 * whose catch reports the failure under that name. The handler slot is shared by all threads, so
 * it is read and replaced under one mutex.
 */
#include "core/threads.h"

#include "core/log.h"

#include <cxxabi.h>
#include <pthread.h>

#include <memory>
#include <mutex>
#include <typeinfo>

namespace vesk {
namespace {

std::mutex& handler_mutex() {
  static std::mutex m;
  return m;
}

UncaughtHandler& handler_slot() {
  // Allocated once and not freed, so a thread that fails during process exit still finds a live
  // slot.
  static UncaughtHandler* h = new UncaughtHandler;
  return *h;
}

thread_local QString t_name;

}  // namespace

void set_uncaught_handler(UncaughtHandler handler) {
  std::lock_guard lock(handler_mutex());
  handler_slot() = std::move(handler);
}

void report_uncaught(const QString& thread_name, std::exception_ptr failure) noexcept {
  try {
    UncaughtHandler handler;
    {
      std::lock_guard lock(handler_mutex());
      // Copied so that the call runs outside the lock; a handler that itself calls
      // set_uncaught_handler would otherwise deadlock.
      handler = handler_slot();
    }
    if (handler) {
      handler(thread_name, failure);
      return;
    }
    log::error(QString("uncaught in thread %1 %2: %3")
                   .arg(thread_name.isEmpty() ? "?" : thread_name, exception_type_name(failure),
                        exception_message(failure)));
  } catch (...) {
  }
}

void set_current_thread_name(const QString& name) {
  t_name = name;
  // A pthread name holds 15 bytes and a terminator; a longer one is refused.
  const QByteArray bytes = name.toUtf8().left(15);
  pthread_setname_np(pthread_self(), bytes.constData());
}

QString current_thread_name() { return t_name.isEmpty() ? QStringLiteral("?") : t_name; }

std::thread spawn_thread(const QString& name, std::function<void()> body) {
  return std::thread([name, body = std::move(body)]() mutable {
    set_current_thread_name(name);
    boundary([&] { body(); });
  });
}

QString exception_type_name(std::exception_ptr failure) {
  if (!failure) return QStringLiteral("?");
  try {
    // Rethrowing makes the failure the current exception, which the ABI call below reads.
    std::rethrow_exception(failure);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return QStringLiteral("?");
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
    return QString::fromUtf8(status == 0 && name ? name.get() : type->name());
  }
}

QString exception_message(std::exception_ptr failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return {};
  }
}

}  // namespace vesk
