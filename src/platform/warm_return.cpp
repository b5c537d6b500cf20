/*
 * Feeds two sources, a polled idle time and native window messages, into one ReturnState, whose
 * shared last return time decides whether `returned` is emitted. Construction registers for the
 * notices, polls once and starts the timer; `close` undoes this and also runs from the destructor.
 * Exceptions in the poll and in the message filter are reported there and do not reach the event
 * loop.
 */
#include "platform/warm_return.h"

#include "core/threads.h"
#include "platform/shortcut_keys.h"

#include <QCoreApplication>

namespace vesk::platform {

// A long idle time only arms; the first later poll below the threshold reports. Idle 1203 arms,
// then idle 2 gives "activity". An unknown idle time leaves `armed` as it was.
std::optional<QString> ReturnState::poll(std::optional<double> idle, double present) {
  if (!idle) return std::nullopt;
  if (*idle >= idle_seconds) {
    armed = true;
    return std::nullopt;
  }
  if (armed) return notify(QStringLiteral("activity"), present);
  return std::nullopt;
}

std::optional<QString> ReturnState::notify(const QString& reason, double present) {
  armed = false;  // a dropped reason still disarms
  // A dropped reason does not extend the window: after a return at 100, one at 120 is dropped and
  // one at 131 passes. The initial minus infinity lets the first return through.
  if (present - last_return < RETURN_WINDOW_S) return std::nullopt;
  last_return = present;
  return reason;
}

WarmReturn::WarmReturn(QCoreApplication* app, std::function<os::Hwnd()> main_window, QObject* parent, bool enabled,
                       std::shared_ptr<Clock> clock)
    : QObject(parent),
      app_(app),
      clock_(clock ? std::move(clock) : SystemClock::shared()),
      messages_(os::messages()),
      windows_(os::get<os::WindowSystem>()),
      enabled_(enabled) {
  timer_.setInterval(RETURN_POLL_MS);
  connect(&timer_, &QTimer::timeout, this, &WarmReturn::poll);
  if (!enabled_) return;
  hwnd_ = main_window ? main_window() : 0;
  if (messages_ && hwnd_ != 0) {
    sessions_registered_ = messages_->register_session_notification(hwnd_, os::NOTIFY_FOR_THIS_SESSION);
  }
  if (app_) app_->installNativeEventFilter(this);
  // `armed` is still false here, so this first poll can arm but not emit.
  poll();
  timer_.start();
}

WarmReturn::~WarmReturn() { close(); }

void WarmReturn::poll() {
  if (!enabled_) return;
  try {
    std::optional<double> idle;
    if (windows_) {
      if (const auto last = last_input_tick(*windows_)) idle = since_tick(*last, windows_->tick_count()) / 1000.0;
    }
    if (const auto reason = state_.poll(idle, clock_->monotonic())) emit returned(*reason);
  } catch (...) {
    report_uncaught(current_thread_name(), std::current_exception());
  }
}

bool WarmReturn::nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) {
  if (result) *result = 0;
  if (!enabled_ || closed_ || hwnd_ == 0 || message == nullptr) return false;
  if (event_type != os::NATIVE_WINDOW_MESSAGE && event_type != os::NATIVE_THREAD_MESSAGE) return false;
  try {
    const auto& msg = *static_cast<const os::Msg*>(message);
    if (msg.hWnd != hwnd_) return false;
    std::optional<QString> reason;
    if (msg.message == os::WM_POWERBROADCAST) {
      // Sent directly, not through `state_`, so the 30 s window does not hold it back.
      if (msg.wParam == os::PBT_APMSUSPEND) emit sleeping();
      if (msg.wParam == os::PBT_APMRESUMESUSPEND || msg.wParam == os::PBT_APMRESUMEAUTOMATIC) {
        reason = QStringLiteral("resume");
      }
    } else if (msg.message == os::WM_WTSSESSION_CHANGE && msg.wParam == os::WTS_SESSION_UNLOCK) {
      reason = QStringLiteral("unlock");
    }
    if (reason) {
      // After one wake the system may send both resume notices; the shared window makes them one.
      if (const auto passed = state_.notify(*reason, clock_->monotonic())) emit returned(*passed);
    }
  } catch (...) {
    report_uncaught(current_thread_name(), std::current_exception());
  }
  return false;
}

void WarmReturn::close() {
  timer_.stop();
  // Makes a second call harmless, as when the destructor follows an explicit close.
  if (closed_) return;
  closed_ = true;
  if (!enabled_) return;
  if (app_) app_->removeNativeEventFilter(this);
  // Needs the handle used at registration, so it must run before `hwnd_` is cleared.
  if (sessions_registered_ && messages_) messages_->unregister_session_notification(hwnd_);
  sessions_registered_ = false;
  hwnd_ = 0;
}

}  // namespace vesk::platform
