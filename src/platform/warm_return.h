#pragma once
// Tells when the owner comes back to the machine (input after a long idle time, a wake from sleep,
// an unlock), so that warm speech tokens can be minted afresh before the next dictation, and when
// the machine is about to sleep. Its only sources are the system's last-input time and the power
// and session notices addressed to the main window; it reads no keys.

#include "core/clock.h"
#include "platform/os/messages.h"
#include "platform/os/windows.h"

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <limits>
#include <memory>
#include <optional>

class QCoreApplication;

namespace vesk::platform {

inline constexpr double RETURN_WINDOW_S = 30.0;
inline constexpr int RETURN_POLL_MS = 5000;

// The decision rules, driven with plain numbers.
struct ReturnState {
  double idle_seconds = 1200;
  bool armed = false;
  double last_return = -std::numeric_limits<double>::infinity();

  // Idle time in seconds (nothing when unknown) and the monotonic present: "activity" or nothing.
  std::optional<QString> poll(std::optional<double> idle, double present);
  // A reason ("activity", "resume", "unlock"): the reason, or nothing within 30 s of the last return.
  std::optional<QString> notify(const QString& reason, double present);
};

class WarmReturn final : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  // `main_window` gives the main window's native handle; it is asked once, only when enabled (asking
  // creates the native window). The message layer and the window system are the installed ones.
  WarmReturn(QCoreApplication* app, std::function<os::Hwnd()> main_window, QObject* parent, bool enabled = true,
             std::shared_ptr<Clock> clock = SystemClock::shared());
  ~WarmReturn() override;

  WarmReturn(const WarmReturn&) = delete;
  WarmReturn& operator=(const WarmReturn&) = delete;

  // The timer's slot: reads the idle time and reports a return.
  void poll();
  // Never handles a message (result 0).
  bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;
  void close();

  const ReturnState& state() const { return state_; }
  const QTimer& timer() const { return timer_; }
  os::Hwnd hwnd() const { return hwnd_; }
  bool enabled() const { return enabled_; }

 signals:
  void returned(const QString& reason);  // "activity", "resume" or "unlock"
  void sleeping();

 private:
  QCoreApplication* app_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<os::Messages> messages_;
  std::shared_ptr<os::WindowSystem> windows_;
  ReturnState state_;
  QTimer timer_;
  os::Hwnd hwnd_ = 0;
  bool enabled_;
  bool sessions_registered_ = false;
  bool closed_ = false;
};

}  // namespace vesk::platform
