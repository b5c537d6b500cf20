#pragma once
// The program's ear for global shortcuts. `Hotkeys` owns the thread "Vesk shortcuts", which keeps a
// message-only window registered for the keyboard's Raw Input (heard while other applications have
// the focus), feeds every key event to the shortcut state machine and the Escape observer, keeps the
// input watch, and guards all of it with a watchdog every 2 s; when Raw Input cannot be had it falls
// back to low-level keyboard and mouse hooks, which it watches and reinstalls. On the UI thread it
// registers the hot keys (F8 or Ctrl+Space, Escape while busy, the assistant's key) and reads them
// through the application's native event filter. What it hears leaves it only as signals, which the
// receivers connect queued.

#include "core/clock.h"
#include "core/features.h"
#include "platform/os/messages.h"
#include "platform/os/windows.h"
#include "platform/shortcut_keys.h"

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

class QCoreApplication;

namespace vesk::platform {

inline constexpr std::uint32_t HOOK_CHECK_MS = 2000;
inline constexpr std::uint32_t HOOK_REINSTALL_MIN_MS = 10000;
inline constexpr std::uint32_t HOOK_REPORT_MIN_MS = 300000;
inline constexpr std::uint32_t MOUSE_VOUCH_MS = 50;
inline constexpr std::uint32_t FRESH_MS = 30;
inline constexpr std::uint32_t MOUSE_WATCH_GAP_MS = 100;
inline constexpr int RAW_FAILURES_BEFORE_HOOK = 3;
inline constexpr double ESCAPE_DEDUP_S = 0.4;
inline constexpr std::uint32_t QS_RAWINPUT = os::QS_RAWINPUT;
inline constexpr std::uint32_t WM_WTSSESSION_CHANGE = os::WM_WTSSESSION_CHANGE;
// Switches the input watch on the shortcuts thread; wParam 1 for on, 0 for off.
inline constexpr std::uint32_t WM_WATCH_INPUT = os::WM_APP + 0x0156;
inline constexpr int DICTATION_HOTKEY_ID = 22085;
// How long construction waits for the thread's set-up, and `close` for its end.
inline constexpr double LISTENER_WAIT_S = 2.0;

// One Raw Input registration of the process.
struct RegisteredDevice {
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::uint32_t flags = 0;
  os::Hwnd target = 0;
  bool operator==(const RegisteredDevice&) const = default;
};

class Hotkeys final : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  // Starts the shortcuts thread, waits up to 2 s for its set-up and installs the native event filter
  // on `app`. The message layer and the window system are the installed ones. `clock` times the
  // Escape de-duplication and the waits for the thread; `honour_test_tag` makes synthetic keys that
  // carry the test tag act as typed (only test builds do).
  explicit Hotkeys(QCoreApplication* app, std::shared_ptr<Clock> clock = SystemClock::shared(),
                   bool honour_test_tag = features::TEST_INPUT, QObject* parent = nullptr);
  ~Hotkeys() override;

  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;

  // The dictation shortcut: "right_ctrl", "f8" or "ctrl_space". Answers whether it is available.
  bool configure(const QString& mode);
  // While busy, Escape cancels; with `claim` it is also taken from other applications.
  void set_active(bool busy, bool claim = true);
  // Reports every physical key press and click as `input_seen` while on.
  void watch_input(bool on);
  // Releases the hot keys and ends the thread, waiting at most 2 s for it.
  void close();

  bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

  // The process's Raw Input registrations; empty when there are none or the query fails.
  std::vector<RegisteredDevice> registered_devices() const;
  // Whether `window` receives the keyboard as an input sink.
  static bool registration_intact(const std::vector<RegisteredDevice>& devices, os::Hwnd window);

  AssistantShortcut& assistant_shortcut();
  EscapeShortcut& escape_shortcut();

  QString mode() const;
  bool active() const;
  bool registered() const;
  bool input_watch() const;
  bool listening() const;
  QString source() const;  // "raw" or "hook"
  os::Hwnd hwnd() const;
  QString window_class() const;
  std::uint32_t hook_thread_id() const;
  // Whether the shortcuts thread has ended.
  bool thread_ended() const;

 signals:
  void toggled();
  void reader_toggled();
  void cancelled();
  void input_seen(const QString& kind);  // "key" or "click"
  void assistant_requested();

 private:
  struct Listener;
  std::shared_ptr<Listener> listener_;
  std::thread thread_;
  QCoreApplication* app_ = nullptr;
  bool closed_ = false;
  QString mode_ = QStringLiteral("right_ctrl");
};

}  // namespace vesk::platform
