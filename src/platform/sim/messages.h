#pragma once
// The simulated message layer: per-thread queues and their pump, window classes and message-only
// windows, Raw Input registration and events, hot keys, low-level hooks, thread timers and session
// and power notices, on top of the simulated desktop (whose tick count, key state and last-input
// time it shares). Tests drive it with key and mouse strokes, physical (from a device) or injected,
// and inspect what reached which thread.
//
// Timers run on the desktop's tick count: a test advances the ticks (advance_ticks) and due timers
// post WM_TIMER; with `real_time` the ticks follow the clock instead, for a program run end to end.
// The queue of the application's (Qt's) thread is Qt's: what is posted to it is handed, on that
// thread's event loop, to the application's native event filters as an `os::Msg`, the way the
// platform's event dispatcher would. Every call runs the desktop's rules under the system's call
// name ("RegisterRawInputDevices", "GetMessageW", ...), so a test can fail, raise in or slow any of
// them.

#include "platform/os/messages.h"
#include "platform/sim/desktop.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace vesk::sim {

inline constexpr os::Handle KEYBOARD_DEVICE = 0x00010041;
inline constexpr os::Handle MOUSE_DEVICE = 0x00010043;

// One key event. By default it comes from the keyboard; `device` 0 makes it injected (software).
struct KeyStroke {
  int vk = 0;  // sided virtual-key code, as low-level hooks report it (Right Ctrl 163)
  bool up = false;
  std::uint16_t scan = 0;           // 0: the key's usual scan code
  std::optional<bool> extended;     // the E0 prefix; the key's usual one when absent
  bool e1 = false;                  // the E1 prefix (Pause)
  std::optional<std::uint16_t> vkey;  // the legacy code Raw Input reports; the unsided key when absent
  os::Handle device = KEYBOARD_DEVICE;
  std::uint64_t extra = 0;          // extra information a sender attached
  std::optional<os::Dword> time;    // when it happened; now when absent
};
KeyStroke key(int vk, bool down, std::optional<os::Dword> time = std::nullopt);
KeyStroke injected_key(int vk, bool down, std::uint64_t extra = 0);

struct MouseStroke {
  std::uint16_t buttons = 0;  // RI_MOUSE_* transition flags (0 for a move)
  os::Handle device = MOUSE_DEVICE;
  std::uint64_t extra = 0;
  std::optional<os::Dword> time;
  // The low-level message (WM_MOUSEMOVE 0x0200 to WM_MOUSEHWHEEL 0x020E) when given, else the first
  // transition of `buttons`; where it happened in physical screen pixels, and the hook's mouse data.
  std::optional<std::uint32_t> message;
  os::Point pt{};
  std::uint32_t mouse_data = 0;
};

struct WindowInfo {
  os::Hwnd hwnd = 0;
  os::Dword thread_id = 0;
  QString class_name;
  QString title;
  os::Hwnd parent = 0;
  std::uint32_t style = 0;
  std::uint32_t ex_style = 0;
};

struct HotKeyInfo {
  int id = 0;
  os::Hwnd hwnd = 0;
  os::Dword thread_id = 0;  // 0: held by another application
  std::uint32_t modifiers = 0;
  std::uint32_t vk = 0;
};

struct HookInfo {
  os::Hhook hook = 0;
  int id = 0;
  os::Dword thread_id = 0;
};

struct TimerInfo {
  os::Hwnd hwnd = 0;
  std::uint64_t id = 0;
  os::Dword thread_id = 0;
  std::uint32_t elapse_ms = 0;
};

class SimMessages final : public os::Messages, public std::enable_shared_from_this<SimMessages> {
 public:
  static std::shared_ptr<SimMessages> create(std::shared_ptr<Desktop> desktop, bool real_time = false);
  ~SimMessages() override;

  const std::shared_ptr<Desktop>& desktop() const { return desktop_; }

  // ---- input, in the system's order: low-level hooks (each on its thread, removed without notice
  // when it overruns the time-out), key state, Raw Input to the registered window, hot keys. Answers
  // whether the event reached the focused application (no hook swallowed it, no hot key took it).
  bool inject_key(const KeyStroke& stroke);
  bool inject_mouse(const MouseStroke& stroke);
  // Both strokes of a key, down then up.
  void tap(int vk);
  // Keys that reached the focused application, as (vk, down).
  std::vector<std::pair<int, bool>> delivered_keys() const;
  // How long an input event waits for a hook callback, in real milliseconds.
  void set_hook_timeout_ms(int milliseconds);

  // ---- time ----
  void advance_ticks(os::Dword milliseconds);
  void set_tick_count(os::Dword tick);

  // ---- the rest of the session ----
  // A window of another part of the process, whose thread never reads its messages (the usage
  // hijacker of the tests).
  os::Hwnd add_other_window(const QString& class_name = QStringLiteral("OtherOverlay"));
  // Another application holds this key combination as a hot key.
  void take_hot_key(std::uint32_t modifiers, std::uint32_t vk);
  // The system removes every low-level hook without telling anyone; answers how many.
  int remove_hooks_silently();
  // A top-level window of the application (a Qt window); its messages reach the native event filters.
  void add_application_window(os::Hwnd hwnd);
  // WM_WTSSESSION_CHANGE to every window registered for session notices.
  void session_change(os::Dword code);
  // WM_POWERBROADCAST to every top-level window (never to message-only ones).
  void power_broadcast(os::Dword event);
  // A notice aimed at one window: a simulated window's thread queue, else the application's filters.
  bool send_notice(os::Hwnd hwnd, std::uint32_t message, os::WParam wparam, os::LParam lparam = 0);
  // Keeps the thread busy, as in a long call: its next visit to its queue blocks until the gate opens.
  GatePtr stall_thread(os::Dword thread_id);

  // ---- inspection ----
  std::vector<WindowInfo> windows() const;
  std::vector<os::RAWINPUTDEVICE> raw_registrations() const;
  std::vector<HotKeyInfo> hot_keys() const;
  std::vector<HookInfo> hooks() const;
  std::vector<TimerInfo> timers() const;
  std::vector<os::Hwnd> session_windows() const;
  std::vector<QString> classes() const;
  // Messages handed to the application's native event filters, in order.
  std::vector<os::Msg> application_messages() const;
  bool thread_has_queue(os::Dword thread_id) const;
  // How many times the thread's message loop has gone to sleep waiting for a message.
  std::uint64_t waits_of(os::Dword thread_id) const;
  // Waits until the thread waits in get_message with nothing to take (or has no queue any more).
  bool wait_idle(os::Dword thread_id, double timeout_seconds = 2.0) const;

  // ---- os::Messages ----
  std::uint32_t current_thread_id() override;
  bool peek_message(os::Msg* msg, os::Hwnd hwnd, std::uint32_t filter_min, std::uint32_t filter_max,
                    std::uint32_t remove) override;
  int get_message(os::Msg* msg, os::Hwnd hwnd, std::uint32_t filter_min, std::uint32_t filter_max) override;
  bool post_thread_message(std::uint32_t thread_id, std::uint32_t message, os::WParam wparam,
                           os::LParam lparam) override;
  bool post_message(os::Hwnd hwnd, std::uint32_t message, os::WParam wparam, os::LParam lparam) override;
  bool translate_message(const os::Msg& msg) override;
  os::LResult dispatch_message(const os::Msg& msg) override;
  std::uint32_t get_queue_status(std::uint32_t flags) override;
  os::Hinstance module_instance() override;
  std::uint16_t register_class(const os::WNDCLASS& window_class) override;
  bool unregister_class(const QString& class_name, os::Hinstance instance) override;
  os::Hwnd create_window(std::uint32_t ex_style, const QString& class_name, const QString& title, std::uint32_t style,
                         int x, int y, int width, int height, os::Hwnd parent, os::Handle menu,
                         os::Hinstance instance) override;
  bool destroy_window(os::Hwnd hwnd) override;
  os::LResult def_window_proc(os::Hwnd hwnd, std::uint32_t message, os::WParam wparam, os::LParam lparam) override;
  bool register_raw_input_devices(const os::RAWINPUTDEVICE* devices, std::uint32_t count, std::uint32_t size) override;
  std::uint32_t get_registered_raw_input_devices(os::RAWINPUTDEVICE* devices, std::uint32_t* count,
                                                 std::uint32_t size) override;
  std::uint32_t get_raw_input_data(os::Handle raw_input, std::uint32_t command, void* data, std::uint32_t* size,
                                   std::uint32_t header_size) override;
  bool register_hot_key(os::Hwnd hwnd, int id, std::uint32_t modifiers, std::uint32_t vk) override;
  bool unregister_hot_key(os::Hwnd hwnd, int id) override;
  os::Hhook set_windows_hook(int id, os::HOOKPROC proc, os::Hinstance module, std::uint32_t thread_id) override;
  bool unhook_windows_hook(os::Hhook hook) override;
  os::LResult call_next_hook(os::Hhook hook, int code, os::WParam wparam, os::LParam lparam) override;
  std::uint64_t set_timer(os::Hwnd hwnd, std::uint64_t id, std::uint32_t elapse_ms) override;
  bool kill_timer(os::Hwnd hwnd, std::uint64_t id) override;
  bool register_session_notification(os::Hwnd hwnd, std::uint32_t flags) override;
  bool unregister_session_notification(os::Hwnd hwnd) override;

  // Called when a thread that used the layer ends: the system drops its queue, timers, hooks, hot
  // keys and windows.
  void thread_ended(os::Dword thread_id);

 private:
  SimMessages(std::shared_ptr<Desktop> desktop, bool real_time);

  struct SentCall;
  struct Queue;
  struct Window;
  struct Hook;
  struct Timer;
  struct HotKey;

  os::Dword tick();
  bool fails(const char* call);
  Queue& queue_locked();  // the calling thread's, made on first use
  Queue* queue_locked(os::Dword thread_id);
  const Queue* queue_locked(os::Dword thread_id) const;
  void post_locked(Queue& queue, const os::Msg& msg, std::uint32_t kind);
  bool deliver_locked(const os::Msg& msg, std::uint32_t kind);  // to the window's thread or the application
  void to_application(const os::Msg& msg);
  void filter_on_application(os::Msg msg);
  bool take_locked(Queue& queue, os::Msg* msg, os::Hwnd hwnd, std::uint32_t filter_min, std::uint32_t filter_max,
                   bool remove, os::Dword now);
  bool timer_due_locked(const Queue& queue, os::Dword now) const;
  // How long until the thread's next timer falls due; none when it has no timer still to come.
  std::optional<os::Dword> next_timer_locked(const Queue& queue, os::Dword now) const;
  void ticks_moved();
  void run_sent(Queue& queue, std::unique_lock<std::mutex>& lock);
  bool call_hooks(int id, os::WParam wparam, const std::function<os::LParam(void*)>& record, std::size_t size);
  // Calls the hooks of `id` with a copy of `record` each; whether one swallowed the event.
  template <class Record>
  bool call_hooks_with(int id, os::WParam wparam, const Record& record) {
    return call_hooks(
        id, wparam,
        [&record](void* at) {
          std::memcpy(at, &record, sizeof record);
          return reinterpret_cast<os::LParam>(at);
        },
        sizeof record);
  }
  void deliver_raw(std::uint16_t usage, const os::RAWINPUT& raw, os::Dword stamp);
  std::uint32_t held_modifiers() const;
  void route_send_input(const std::vector<os::Input>& inputs);

  std::shared_ptr<Desktop> desktop_;
  const bool real_time_;
  std::mutex real_time_mutex_;
  std::int64_t real_time_origin_ms_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Counts the tick moves made from outside the layer, which wake a waiting message loop.
  std::atomic<std::uint64_t> tick_moves_{0};
  std::map<os::Dword, std::shared_ptr<Queue>> queues_;
  std::map<QString, os::WNDCLASS> classes_;
  std::map<os::Hwnd, std::shared_ptr<Window>> windows_;
  std::map<std::pair<std::uint16_t, std::uint16_t>, os::RAWINPUTDEVICE> raw_;
  std::map<os::Handle, os::RAWINPUT> raw_data_;
  std::vector<HotKey> hot_keys_list_;
  std::vector<std::shared_ptr<Hook>> hooks_;
  std::vector<Timer> timers_list_;
  std::set<os::Hwnd> session_windows_;
  std::set<os::Hwnd> application_windows_;
  std::vector<os::Msg> application_messages_;
  std::vector<std::pair<int, bool>> delivered_keys_;
  int hook_timeout_ms_ = 1000;
  os::Hwnd next_hwnd_ = 0x00A10000;
  os::Handle next_raw_ = 0x00B10000;
  os::Hhook next_hook_ = 0x00C10000;
  std::uint64_t next_timer_ = 0x7F01;
  std::uint16_t next_atom_ = 0xC100;
};

// Installs a fresh message layer on `desktop` (the installed window system's desktop) and answers it.
std::shared_ptr<SimMessages> install_messages(std::shared_ptr<Desktop> desktop, bool real_time = false);

}  // namespace vesk::sim
