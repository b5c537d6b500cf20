/*
 * Turns keyboard, mouse and hot-key events into Qt signals for dictation, cancelling, the reader
 * and the assistant. A dedicated thread owns a message-only window that takes Raw Input, and falls
 * back to low-level hooks when Raw Input cannot be registered; both routes meet in `handle_key`
 * and `clicked`. F8 and Ctrl+Space come as system hot keys through the native event filter, while
 * the Right Ctrl tap is worked out from the key stream. Calls from the UI thread reach the
 * thread's state through atomics, locks and posted messages. A timer on the same thread checks
 * that input still arrives and repairs the registration or the hooks. The shared `Listener` must
 * outlive the thread, so closing stops the thread first and detaches it if it does not answer in
 * time.
 */
#include "platform/hotkeys.h"

#include "core/log.h"
#include "core/threads.h"
#include "platform/raw_keys.h"
#include "platform/win32.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vesk::platform {

namespace {

enum class Mode { RightCtrl, F8, CtrlSpace, Other };
enum class Source { Raw, Hook };

// An unknown name becomes `Other`, for which `configure` registers no hot key and answers false.
Mode mode_code(const QString& mode) {
  if (mode == QLatin1String("right_ctrl")) return Mode::RightCtrl;
  if (mode == QLatin1String("f8")) return Mode::F8;
  if (mode == QLatin1String("ctrl_space")) return Mode::CtrlSpace;
  return Mode::Other;
}

// A flag set once, with a wait bounded on the given clock (and, should a manual clock never move,
// by a generous real-time cap).
class Event {
 public:
  // The flag changes under the lock, so a waiter cannot check it and go to sleep between the
  // change and the notification.
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // Sleeps in 5 ms slices because a manual clock can advance without notifying anyone, so the
  // deadline has to be read again. An event that is already set answers true even with a bound of
  // zero.
  bool wait(const Clock& clock, double seconds) const {
    const double start = clock.monotonic();
    const auto real_cap = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::unique_lock lock(mutex_);
    while (!set_) {
      if (clock.monotonic() - start >= seconds || std::chrono::steady_clock::now() >= real_cap) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

// The unsigned form of -1, which the Raw Input query calls return on failure; it has to be told
// apart from a real byte or device count.
constexpr std::uint32_t QUERY_FAILED = 0xFFFFFFFFu;

}  // namespace

// Everything the shortcuts thread works on. The thread holds it by a shared pointer, so it stays
// valid even when `close` gave up waiting for the thread; signals reach the `Hotkeys` only while it
// is alive.
struct Hotkeys::Listener {
  // The shortcut members take `messages`, the member, and not the parameter `m`, which has been
  // moved from by then. This relies on `messages` being declared before them. Without a window
  // system the physical key check answers "not down".
  Listener(std::shared_ptr<os::Messages> m, std::shared_ptr<os::WindowSystem> w, std::shared_ptr<Clock> c,
           bool honour, QString cls)
      : messages(std::move(m)),
        windows(std::move(w)),
        clock(std::move(c)),
        honour_test_tag(honour),
        window_class(std::move(cls)),
        escape_shortcut(messages),
        assistant_shortcut(messages),
        shortcut([this](int vk) { return windows && key_is_physically_down(*windows, vk); }) {}

  const std::shared_ptr<os::Messages> messages;
  const std::shared_ptr<os::WindowSystem> windows;
  const std::shared_ptr<Clock> clock;
  const bool honour_test_tag;
  const QString window_class;

  // Held for the whole of an emission, so the destructor cannot clear `owner` while a signal is
  // being sent. A directly connected slot runs with this lock held.
  std::mutex owner_mutex;
  Hotkeys* owner = nullptr;

  // Written on the UI thread, read on the shortcuts thread.
  std::atomic<Mode> mode{Mode::RightCtrl};
  // True while there is something to cancel; an Escape heard through Raw Input or as the hot key
  // cancels nothing without it.
  std::atomic<bool> active{false};
  std::atomic<bool> registered{false};
  std::atomic<bool> input_watch{false};
  EscapeShortcut escape_shortcut;
  AssistantShortcut assistant_shortcut;

  // Written on the shortcuts thread (the atomics are read on the UI thread too).
  ShortcutState shortcut;
  // Moves from `Raw` to `Hook` in `fall_back_to_hooks` and is not set back, so the fallback lasts
  // for the listener's life.
  std::atomic<Source> source{Source::Raw};
  std::atomic<bool> listening{false};
  std::atomic<os::Hwnd> hwnd{0};
  bool class_registered = false;
  bool sessions_watched = false;
  bool mouse_watched = false;
  // Limits the mouse registration to one try per Right Ctrl hold; `drop_mouse_quietly` arms it
  // again.
  bool hold_watch_tried = false;
  os::Hhook hook = 0;
  os::Hhook mouse_hook = 0;
  // `pump` stores the message's own time here before dispatching, because the window procedure
  // does not get it as an argument.
  os::Dword msg_time = 0;
  os::Dword last_key_tick = 0;
  os::Dword last_mouse_tick = 0;
  // In this and the report ticks below, zero stands for "not yet", so the first reinstall or
  // report is not held back by the minimum interval.
  os::Dword last_reinstall_tick = 0;
  os::Dword last_report_tick = 0;
  os::Dword last_lateness_report_tick = 0;
  os::Dword last_registration_report_tick = 0;
  // Each of these counters has a `reported_` partner holding the value last logged, so the
  // watchdog writes a line when the two differ and not at each check.
  int unwatched_taps = 0;
  int reported_unwatched = 0;
  int raw_errors = 0;
  int reported_raw_errors = 0;
  // Failures in a row: one intact or restored registration sets it back to zero.
  int raw_failures = 0;
  int reregistrations = 0;
  int hook_restarts = 0;
  int reported_restarts = 0;
  int reported_recoveries = 0;
  InputLateness key_lateness;
  InputLateness mouse_lateness;
  std::uint64_t watchdog_timer = 0;

  // Both threads.
  std::mutex cancel_lock;
  // Starts one window in the past so that the first Escape passes even with the clock at 0: 0 -
  // (-ESCAPE_DEDUP_S) equals the window and is not below it.
  double last_cancel = -ESCAPE_DEDUP_S;
  // Stays 0 until the thread has started its set-up; `watch_input` and `close` post nothing while
  // it is 0.
  std::atomic<std::uint32_t> hook_thread_id{0};
  Event hook_ready;
  Event ended;

  os::Dword now() const { return windows ? windows->tick_count() : 0; }

  template <class F>
  void signal(F&& emit_on) {
    // After the destructor has cleared `owner`, a late event from a detached thread ends here
    // without an emission.
    std::lock_guard lock(owner_mutex);
    if (owner) emit_on(owner);
  }

  // ---- the thread ----

  void listen() {
    // A failed set-up is reported and the loop still runs, so the thread can receive its quit
    // message.
    try {
      set_up();
    } catch (...) {
      report_uncaught(current_thread_name(), std::current_exception());
    }
    // Releases the constructor, which waits for the set-up and not for the loop.
    hook_ready.set();
    try {
      pump();
    } catch (...) {
      report_uncaught(current_thread_name(), std::current_exception());
    }
    // However the loop ended.
    hook_ready.set();
    boundary([&] { release(); });
    // Set after `release`, so whoever sees it may join the thread without waiting for the
    // clean-up.
    ended.set();
  }

  void set_up() {
    hook_thread_id = messages->current_thread_id();
    os::Msg msg;
    messages->peek_message(&msg, 0, 0, 0, os::PM_NOREMOVE);  // makes sure the thread has a queue

    bool heard = false;
    try {
      hwnd = create_window();
      // Without a window there is no target for the keyboard registration, so it is not tried and
      // the hooks take over.
      heard = hwnd != 0 && register_keyboard();
    } catch (...) {
      log::error(QStringLiteral("shortcuts: raw input setup failed\n") + exception_type_name(std::current_exception()));
      heard = false;
    }
    listening = heard;
    if (heard) {
      // Makes the system send WM_WTSSESSION_CHANGE to the window, where `window_proc` drops key
      // states that may have gone stale.
      sessions_watched = messages->register_session_notification(hwnd, os::NOTIFY_FOR_THIS_SESSION);
    } else {
      log::warning(QStringLiteral("shortcuts: raw input unavailable; using the keyboard hook"));
      fall_back_to_hooks();
    }
    // A timer without a window posts WM_TIMER to the thread's queue with a zero window handle,
    // which is how `pump` recognises it.
    watchdog_timer = messages->set_timer(0, 0, HOOK_CHECK_MS);
    if (watchdog_timer == 0) log::warning(QStringLiteral("shortcuts: no watchdog timer; the shortcuts are unguarded"));
  }

  void pump() {
    os::Msg msg;
    while (true) {
      const int got = messages->get_message(&msg, 0, 0, 0);
      // 0 means that WM_QUIT, posted by `close`, has arrived; -1 means that the call failed, and
      // going on could spin on the same error.
      if (got == 0 || got == -1) break;
      if (msg.hWnd == 0 && msg.message == os::WM_TIMER) {
        watchdog();
        continue;
      }
      // One failing call while handling a message must not end the listening for good.
      try {
        // Thread messages have no window, so dispatching them would reach no procedure; they have
        // to be handled here.
        if (msg.hWnd == 0 && msg.message == WM_WATCH_INPUT) {
          apply_watch(msg.wParam != 0);
          continue;
        }
        msg_time = msg.time;
        messages->translate_message(msg);
        messages->dispatch_message(msg);
      } catch (...) {
        report_uncaught(current_thread_name(), std::current_exception());
      }
    }
  }

  // Undoes the set-up in reverse dependency: hooks and input registrations first, then the window
  // they point to, and the class last, because a class cannot be unregistered while a window of it
  // exists. `close` clears `input_watch` beforehand, as `drop_mouse_quietly` would otherwise keep
  // the mouse.
  void release() {
    if (watchdog_timer != 0) messages->kill_timer(0, watchdog_timer);
    watchdog_timer = 0;
    remove_hooks();
    const os::Hwnd window = hwnd;
    if (window != 0) {
      drop_mouse_quietly();
      remove_usage(USAGE_KEYBOARD);
      if (sessions_watched) messages->unregister_session_notification(window);
      sessions_watched = false;
      messages->destroy_window(window);
      hwnd = 0;
    }
    if (class_registered) messages->unregister_class(window_class, messages->module_instance());
    class_registered = false;
  }

  os::Hwnd create_window() {
    os::WNDCLASS wc;
    // The procedure runs only on this thread, inside `listen`, which holds the listener alive.
    wc.lpfnWndProc = [this](os::Hwnd window, std::uint32_t message, os::WParam wparam, os::LParam lparam) {
      return window_proc(window, message, wparam, lparam);
    };
    wc.hInstance = messages->module_instance();
    wc.lpszClassName = window_class;
    if (messages->register_class(wc) == 0) return 0;
    // Noted before the window is created, so `release` also removes the class when the window
    // creation fails.
    class_registered = true;
    return messages->create_window(0, window_class, QStringLiteral("Vesk shortcuts"), 0, 0, 0, 0, 0,
                                   os::HWND_MESSAGE, 0, wc.hInstance);
  }

  bool register_usage(std::uint16_t usage) {
    os::RAWINPUTDEVICE device;
    device.usUsagePage = USAGE_PAGE_GENERIC;
    device.usUsage = usage;
    // Delivers input while another program is in the foreground, which a global shortcut depends
    // on; this flag requires a target window.
    device.dwFlags = RIDEV_INPUTSINK;
    device.hwndTarget = hwnd;
    return messages->register_raw_input_devices(&device, 1, sizeof device);
  }
  bool register_keyboard() { return register_usage(USAGE_KEYBOARD); }
  bool register_mouse() { return register_usage(USAGE_MOUSE); }
  void remove_usage(std::uint16_t usage) {
    os::RAWINPUTDEVICE device;
    device.usUsagePage = USAGE_PAGE_GENERIC;
    device.usUsage = usage;
    device.dwFlags = RIDEV_REMOVE;
    // Windows rejects a removal that names a target window, so the handle has to be zero here.
    device.hwndTarget = 0;
    messages->register_raw_input_devices(&device, 1, sizeof device);
  }

  // No exception may cross into the system's call. A failing event is counted for `raw_check` to
  // report, and the message still goes to the default procedure, which Windows requires for the
  // clean-up after foreground WM_INPUT.
  os::LResult window_proc(os::Hwnd window, std::uint32_t message, os::WParam wparam, os::LParam lparam) {
    try {
      if (message == WM_INPUT) {
        read_event(lparam);
      } else if (message == WM_WTSSESSION_CHANGE) {
        // Key-ups are lost across a lock, a user switch or a remote connection.
        shortcut.forget_everything();
        drop_mouse_quietly();
      }
    } catch (...) {
      ++raw_errors;
    }
    try {
      return messages->def_window_proc(window, message, wparam, lparam);
    } catch (...) {
      return 0;
    }
  }

  void read_event(os::LParam lparam) {
    os::RAWINPUT raw;
    std::uint32_t size = sizeof raw;
    const std::uint32_t got = messages->get_raw_input_data(static_cast<os::Handle>(lparam), RID_INPUT, &raw, &size,
                                                           sizeof(os::RAWINPUTHEADER));
    if (got == 0 || got == QUERY_FAILED) return;
    // Raw events can still arrive after the fallback; handling them as well would count a key
    // twice.
    if (source == Source::Hook) return;  // the hooks hear everything now
    const os::Dword present = now();
    if (raw.header.dwType == RIM_TYPEKEYBOARD) {
      const os::RAWKEYBOARD& k = raw.data.keyboard;
      raw_key(k.MakeCode, k.Flags, k.VKey, raw.header.hDevice != 0, msg_time, present, k.ExtraInformation);
    } else if (raw.header.dwType == RIM_TYPEMOUSE) {
      raw_mouse(raw.data.mouse.buttons.usButtonFlags, msg_time, present);
    }
  }

  void raw_key(std::uint16_t make_code, std::uint16_t flags, std::uint16_t vkey, bool has_device, os::Dword stamp,
               os::Dword present, std::uint32_t extra) {
    const auto event = key_event(make_code, flags, vkey, has_device, extra, honour_test_tag);
    if (!event) return;
    if (event->down && event->vk == 86) note_key(86, event->injected);
    // Compares the time the message was stamped with the time it is handled, so a stalled thread
    // or a full queue shows up as lateness.
    const auto lateness = lateness_ms(stamp, present);
    key_lateness.record(lateness);
    last_key_tick = present;
    // An unknown lateness counts as fresh. A stale event still goes through `handle_key`, so the
    // key state stays in step, and the shortcut logic is told about its age.
    const bool fresh = !lateness || *lateness <= FRESH_MS;
    handle_key(event->vk, event->down, event->injected, fresh, false);
    // Has to follow `handle_key`, which brings `ctrl_down` up to date for this very event.
    if (event->vk == VK_RCONTROL && event->down && shortcut.ctrl_down) hold_watch(lateness);
    if (!shortcut.ctrl_down) drop_mouse_quietly();
  }

  // A Ctrl+click is no tap: once per hold, watch the mouse, and give up the tap when the watch
  // could not start or started too late to see a click.
  void hold_watch(std::optional<std::uint32_t> lateness) {
    if (hold_watch_tried) return;
    // Set before the registration, so auto-repeated key-downs of a held Ctrl neither register
    // again nor count the same hold twice.
    hold_watch_tried = true;
    mouse_watched = register_mouse();
    if (!mouse_watched || (lateness && *lateness > MOUSE_WATCH_GAP_MS)) {
      // A click may have gone unseen, so the hold is treated as used: a missed toggle is preferred
      // to one triggered by a Ctrl+click.
      shortcut.mark_right_ctrl_used();
      ++unwatched_taps;
    }
  }

  void drop_mouse_quietly() {
    // While `input_watch` is on, the mouse stays registered after a hold ends, because the watch
    // still needs the clicks; the hold flag below is reset either way.
    if (mouse_watched && !input_watch) {
      remove_usage(USAGE_MOUSE);
      mouse_watched = false;
    }
    hold_watch_tried = false;
  }

  void raw_mouse(std::uint16_t button_flags, os::Dword stamp, os::Dword present) {
    // Any mouse event counts here, a plain movement included, not just a click.
    last_mouse_tick = present;
    mouse_lateness.record(lateness_ms(stamp, present));
    if (mouse_clicked(button_flags)) clicked();
  }

  void clicked() {
    shortcut.mark_right_ctrl_used();
    if (input_watch) signal([](Hotkeys* h) { emit h->input_seen(QStringLiteral("click")); });
  }

  // Answers whether a hook is to swallow the key.
  bool handle_key(int vk, bool down, bool injected, bool fresh, bool hook) {
    // Synthetic keys are left out, so typing produced by a program does not count as the user's
    // input.
    if (input_watch && down && !injected) signal([](Hotkeys* h) { emit h->input_seen(QStringLiteral("key")); });
    if (hook) {
      // The hook route can swallow keys: any non-empty answer swallows this one, and "cancel" also
      // cancels. A swallowed key does not reach the shortcut logic below.
      const QString answer = escape_shortcut.key(vk, down, injected);
      if (!answer.isEmpty()) {
        if (answer == QLatin1String("cancel")) cancel_once();
        return true;
      }
    } else if (escape_shortcut.observe(vk, down, injected) == QLatin1String("press") && active) {
      cancel_once();
    }
    if (!injected) {
      // One key event can yield several actions. "reader" is honoured in every mode, while
      // "toggle" counts only in Right Ctrl mode, since the other modes toggle through the hot key.
      for (const QString& action : shortcut.key(vk, down, fresh)) {
        if (action == QLatin1String("reader")) {
          signal([](Hotkeys* h) { emit h->reader_toggled(); });
        } else if (action == QLatin1String("toggle") && mode == Mode::RightCtrl) {
          signal([](Hotkeys* h) { emit h->toggled(); });
        }
      }
    }
    return false;
  }

  // One Escape press arrives as the hot key (UI thread) and through Raw Input (this thread);
  // whichever comes first cancels.
  void cancel_once() {
    {
      // The check and the update share one lock; otherwise both threads could pass the check for
      // the same press. It is released before the signal, so no slot runs while holding it.
      std::lock_guard lock(cancel_lock);
      const double at = clock->monotonic();
      if (at - last_cancel < ESCAPE_DEDUP_S) return;
      last_cancel = at;
    }
    signal([](Hotkeys* h) { emit h->cancelled(); });
  }

  void idle_resync() {
    // The high word of the status lists what is in the queue now. Raw input still waiting there
    // means that the tracked key state lags behind the keyboard, so correcting it now would be
    // premature and the next check tries again.
    const std::uint32_t status = messages->get_queue_status(QS_RAWINPUT);
    if (((status >> 16) & QS_RAWINPUT) != 0) return;
    shortcut.resync_idle();
    if (!shortcut.ctrl_down) drop_mouse_quietly();
  }

  // ---- the hook fallback ----

  void fall_back_to_hooks() {
    source = Source::Hook;
    // The mouse hook hears the clicks from now on; a mouse registration left from the input watch
    // would report each of them twice.
    if (mouse_watched) remove_usage(USAGE_MOUSE);
    mouse_watched = false;
    const bool installed = install_hooks();
    // The new hooks' silence counts from now, not from the last Raw Input event.
    last_key_tick = last_mouse_tick = now();
    listening = installed;
    log::warning(QStringLiteral("shortcuts: using the low-level hook fallback installed=%1").arg(log::truth(installed)));
  }

  // Old hooks go first, so no event is handled twice. If just one of the two can be installed the
  // answer is false, but that one stays in place until the next removal.
  bool install_hooks() {
    remove_hooks();
    hook = messages->set_windows_hook(
        os::WH_KEYBOARD_LL, [this](int code, os::WParam w, os::LParam l) { return keyboard_hook(code, w, l); }, 0, 0);
    mouse_hook = messages->set_windows_hook(
        os::WH_MOUSE_LL, [this](int code, os::WParam w, os::LParam l) { return mouse_hook_proc(code, w, l); }, 0, 0);
    return hook != 0 && mouse_hook != 0;
  }

  void remove_hooks() {
    if (hook != 0) messages->unhook_windows_hook(hook);
    if (mouse_hook != 0) messages->unhook_windows_hook(mouse_hook);
    hook = mouse_hook = 0;
  }

  os::LResult keyboard_hook(int code, os::WParam wparam, os::LParam lparam) {
    // Updated for every call, even one with a negative code, because any call proves that the hook
    // is alive.
    last_key_tick = now();
    if (code >= 0) {
      try {
        const auto* record = reinterpret_cast<const os::KBDLLHOOKSTRUCT*>(lparam);
        key_lateness.record(lateness_ms(record->time, now()));
        // Both tests must agree: a key with the system's injected flag still counts as physical
        // when `synthetic_is_injected` says no to its extra information.
        const bool injected =
            (record->flags & os::LLKHF_INJECTED) != 0 && synthetic_is_injected(record->dwExtraInfo, honour_test_tag);
        const bool down = wparam == os::WM_KEYDOWN || wparam == os::WM_SYSKEYDOWN;
        // Returning 1 keeps the key from the rest of the system. Hook events are passed as fresh
        // whatever their measured lateness.
        if (handle_key(static_cast<int>(record->vkCode), down, injected, true, true)) return 1;
      } catch (...) {
        report_uncaught(current_thread_name(), std::current_exception());  // never into the system's call
      }
    }
    return messages->call_next_hook(0, code, wparam, lparam);
  }

  os::LResult mouse_hook_proc(int code, os::WParam wparam, os::LParam lparam) {
    last_mouse_tick = now();
    if (code >= 0) {
      try {
        const auto* record = reinterpret_cast<const os::MSLLHOOKSTRUCT*>(lparam);
        mouse_lateness.record(lateness_ms(record->time, now()));
        // Only the left, right and middle button presses count; mouse events are passed on and not
        // swallowed.
        if (wparam == os::WM_LBUTTONDOWN || wparam == os::WM_RBUTTONDOWN || wparam == os::WM_MBUTTONDOWN) clicked();
      } catch (...) {
        report_uncaught(current_thread_name(), std::current_exception());
      }
    }
    return messages->call_next_hook(0, code, wparam, lparam);
  }

  // ---- the watchdog ----

  void watchdog() {
    try {
      if (source == Source::Raw) raw_check();
      else hook_check();
    } catch (...) {
      report_uncaught(current_thread_name(), std::current_exception());  // the next check runs as usual
    }
  }

  void report_recoveries() {
    if (shortcut.recoveries == reported_recoveries) return;
    log::warning(QStringLiteral("shortcuts: recovered from a lost key-up count=%1").arg(shortcut.recoveries));
    reported_recoveries = shortcut.recoveries;
  }

  static bool report_due(os::Dword last, os::Dword present) {
    return last == 0 || since_tick(last, present) >= HOOK_REPORT_MIN_MS;
  }

  // When both inputs are fast, the figures start afresh. When one is slow but the last report is
  // too recent, they are kept and go on accumulating until a report is due.
  void report_lateness() {
    if (!key_lateness.slow() && !mouse_lateness.slow()) {
      key_lateness.reset();
      mouse_lateness.reset();
      return;
    }
    const os::Dword present = now();
    if (!report_due(last_lateness_report_tick, present)) return;
    log::warning(QStringLiteral("shortcuts: late input keyboard %1 | mouse %2 | source=%3")
                     .arg(key_lateness.summary(), mouse_lateness.summary(),
                          source == Source::Raw ? QStringLiteral("raw") : QStringLiteral("hook")));
    key_lateness.reset();
    mouse_lateness.reset();
    last_lateness_report_tick = present;
  }

  void raw_check() {
    report_recoveries();
    report_lateness();
    if (unwatched_taps != reported_unwatched) {
      log::warning(QStringLiteral("shortcuts: a Right Ctrl hold was not watched in time, so it was not a tap count=%1")
                       .arg(unwatched_taps));
      reported_unwatched = unwatched_taps;
    }
    if (raw_errors != reported_raw_errors) {
      log::warning(QStringLiteral("shortcuts: raw input events that failed to parse count=%1").arg(raw_errors));
      reported_raw_errors = raw_errors;
    }
    // A failed device query gives an empty list, which counts as a lost registration and leads to
    // registering again.
    if (registration_intact(registered_devices(*messages), hwnd)) {
      raw_failures = 0;
    } else {
      // Only one window per process receives a usage, and any later registration in the process
      // silently replaces ours; whatever happened meanwhile is unknowable.
      shortcut.forget_everything();
      drop_mouse_quietly();
      if (register_keyboard()) {
        raw_failures = 0;
        ++reregistrations;
        const os::Dword present = now();
        if (report_due(last_registration_report_tick, present)) {
          log::warning(QStringLiteral("shortcuts: raw input registration restored count=%1").arg(reregistrations));
          last_registration_report_tick = present;
        }
      } else {
        ++raw_failures;
        log::warning(QStringLiteral("shortcuts: raw input registration failed attempt=%1").arg(raw_failures));
        // Only failures in consecutive checks add up to this limit. After the switch the idle
        // check is skipped, as it concerns Raw Input, and the next timer tick goes to
        // `hook_check`.
        if (raw_failures >= RAW_FAILURES_BEFORE_HOOK) {
          fall_back_to_hooks();
          return;
        }
      }
    }
    idle_resync();
  }

  // Compares how long the hooks have been silent with how long the machine has been idle. Without
  // a last input time there is nothing to compare, so nothing is done.
  void hook_check() {
    report_recoveries();
    const auto last_input = windows ? last_input_tick(*windows) : std::nullopt;
    if (!last_input) return;
    report_lateness();
    const os::Dword present = now();
    const double idle = since_tick(*last_input, present);
    // The hooks see every keystroke, so they can never be quieter than the machine.
    if (!hooks_look_dead(since_tick(last_key_tick, present), idle)) return;
    // Recent input may have been mouse input alone. With the last input at 10000, the mouse hook
    // last called at 10050 and the present at 10500, 450 is within 500 plus MOUSE_VOUCH_MS, so the
    // silent keyboard hook is not blamed.
    if (since_tick(last_mouse_tick, present) <= idle + MOUSE_VOUCH_MS) return;  // the mouse hook heard it
    if (last_reinstall_tick != 0 && since_tick(last_reinstall_tick, present) < HOOK_REINSTALL_MIN_MS) return;
    const bool installed = install_hooks();
    // Key-ups may have been missed while the hooks were silent, and `install_hooks` has removed
    // the old ones even if it failed, so the state is dropped in both cases.
    shortcut.forget_everything();
    // The ticks stay as they were, so a failed reinstall does not start the minimum interval and
    // the next check may try again.
    if (!installed) return;
    last_key_tick = last_mouse_tick = last_reinstall_tick = present;
    ++hook_restarts;
    if (report_due(last_report_tick, present)) {
      log::warning(QStringLiteral("shortcuts: hooks reinstalled restarts=%1 since_last_report=%2")
                       .arg(hook_restarts)
                       .arg(hook_restarts - reported_restarts));
      // Remembers the total for the next difference: with 1 restart reported and 3 by now, the
      // line says restarts=3 since_last_report=2.
      reported_restarts = hook_restarts;
      last_report_tick = present;
    }
  }

  // Runs on the shortcuts thread, which owns `mouse_watched`. In hook mode the mouse hook already
  // hears clicks. Switching off during a Right Ctrl hold leaves the mouse registered, since the
  // hold needs it; the key's release drops it.
  void apply_watch(bool on) {
    if (on) {
      if (source == Source::Raw && !mouse_watched) mouse_watched = register_mouse();
    } else if (!shortcut.ctrl_down) {
      drop_mouse_quietly();
    }
  }

  // Asks twice: first for the count, then for the entries. If a device was added in between, the
  // second call can fail for lack of room, and the answer is an empty list.
  static std::vector<RegisteredDevice> registered_devices(os::Messages& messages) {
    std::uint32_t count = 0;
    if (messages.get_registered_raw_input_devices(nullptr, &count, sizeof(os::RAWINPUTDEVICE)) == QUERY_FAILED) return {};
    if (count == 0) return {};
    std::vector<os::RAWINPUTDEVICE> buffer(count);
    const std::uint32_t got = messages.get_registered_raw_input_devices(buffer.data(), &count, sizeof(os::RAWINPUTDEVICE));
    if (got == QUERY_FAILED) return {};
    std::vector<RegisteredDevice> devices;
    for (std::uint32_t i = 0; i < got && i < buffer.size(); ++i) {
      devices.push_back({buffer[i].usUsagePage, buffer[i].usUsage, buffer[i].dwFlags, buffer[i].hwndTarget});
    }
    return devices;
  }
};

// ---- Hotkeys

Hotkeys::Hotkeys(QCoreApplication* app, std::shared_ptr<Clock> clock, bool honour_test_tag, QObject* parent)
    : QObject(parent), app_(app) {
  // The object's address in the class name keeps two live `Hotkeys` in one process from
  // registering the same window class.
  listener_ = std::make_shared<Listener>(os::messages(), os::get<os::WindowSystem>(),
                                         clock ? std::move(clock) : SystemClock::shared(), honour_test_tag,
                                         QStringLiteral("VeskShortcuts") +
                                             QString::number(reinterpret_cast<quintptr>(this), 16));
  // Set before the thread starts, so even its first event finds an owner.
  listener_->owner = this;
  listener_->last_key_tick = listener_->last_mouse_tick = listener_->now();
  if (listener_->messages) {
    // The lambda copies the shared pointer, which keeps the listener alive for as long as the
    // thread runs.
    thread_ = spawn_thread(QStringLiteral("Vesk shortcuts"), [listener = listener_] { listener->listen(); });
    // Lets `listening` and `source` reflect the finished set-up once the constructor returns,
    // unless the set-up takes longer than the bound.
    listener_->hook_ready.wait(*listener_->clock, LISTENER_WAIT_S);
  } else {
    log::error(QStringLiteral("shortcuts: raw input setup failed"));
    // No thread was started, so `thread_ended` answers true from the beginning.
    listener_->ended.set();
  }
  if (app_) app_->installNativeEventFilter(this);
}

Hotkeys::~Hotkeys() {
  close();
  {
    // Waits for an emission in progress on the other thread; from here on that thread can no
    // longer reach this object.
    std::lock_guard lock(listener_->owner_mutex);
    listener_->owner = nullptr;
  }
  if (app_) app_->removeNativeEventFilter(this);
  if (thread_.joinable()) {
    // The thread holds only the shared listener; one that never answered is left to end on its own.
    if (listener_->ended.is_set()) thread_.join();
    else thread_.detach();
  }
}

// Must run on the thread whose events the filter sees: a hot key registered without a window posts
// WM_HOTKEY to the registering thread, and only that thread can unregister it. Answers whether the
// chosen mode can work: the listening state for Right Ctrl, the registration result otherwise.
bool Hotkeys::configure(const QString& mode) {
  auto& l = *listener_;
  if (l.registered && l.messages) l.messages->unregister_hot_key(0, DICTATION_HOTKEY_ID);
  mode_ = mode;
  l.mode = mode_code(mode);
  l.registered = false;
  if (l.messages && l.mode == Mode::F8) {
    // MOD_NOREPEAT gives one toggle for a key held down, where auto-repeat would otherwise switch
    // dictation on and off.
    l.registered = l.messages->register_hot_key(0, DICTATION_HOTKEY_ID, os::MOD_NOREPEAT, VK_F8);
  } else if (l.messages && l.mode == Mode::CtrlSpace) {
    l.registered = l.messages->register_hot_key(0, DICTATION_HOTKEY_ID, os::MOD_NOREPEAT | os::MOD_CONTROL, VK_SPACE);
  }
  return l.mode == Mode::RightCtrl ? l.listening.load() : l.registered.load();
}

void Hotkeys::set_active(bool busy, bool claim) {
  // Escape is claimed only when busy and asked for. When busy without the claim, `active` alone
  // lets a press heard through Raw Input cancel.
  listener_->escape_shortcut.configure(busy && claim);
  listener_->active = busy;
}

void Hotkeys::watch_input(bool on) {
  auto& l = *listener_;
  // Stored before the message is posted, because `apply_watch` ends in `drop_mouse_quietly`, which
  // reads this flag.
  l.input_watch = on;
  const std::uint32_t thread_id = l.hook_thread_id;
  if (thread_id != 0 && l.messages) l.messages->post_thread_message(thread_id, WM_WATCH_INPUT, on ? 1 : 0, 0);
}

// Safe to repeat, as the destructor calls it too. The hot keys are given up first, then the thread
// is asked to quit and awaited for at most LISTENER_WAIT_S; one that does not end by then is left
// for the destructor to join or detach.
void Hotkeys::close() {
  if (closed_) return;
  closed_ = true;
  auto& l = *listener_;
  set_active(false);
  l.input_watch = false;
  l.assistant_shortcut.close();
  if (l.registered && l.messages) l.messages->unregister_hot_key(0, DICTATION_HOTKEY_ID);
  l.registered = false;
  const std::uint32_t thread_id = l.hook_thread_id;
  if (thread_id != 0 && l.messages) {
    l.messages->post_thread_message(thread_id, os::WM_QUIT, 0, 0);
    l.ended.wait(*l.clock, LISTENER_WAIT_S);
  }
  if (thread_.joinable() && l.ended.is_set()) thread_.join();
}

bool Hotkeys::nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) {
  if (result) *result = 0;
  if (message == nullptr || (event_type != os::NATIVE_WINDOW_MESSAGE && event_type != os::NATIVE_THREAD_MESSAGE)) {
    return false;
  }
  // An exception must not travel through Qt's native event dispatch, so it is reported and the
  // message is treated as not handled.
  try {
    const auto& msg = *static_cast<const os::Msg*>(message);
    if (msg.message != os::WM_HOTKEY) return false;
    auto& l = *listener_;
    // For WM_HOTKEY, `wParam` carries the identifier given at registration.
    switch (static_cast<int>(msg.wParam)) {
      case DICTATION_HOTKEY_ID:
        emit toggled();
        return true;
      case EscapeShortcut::identifier:
        // The message is consumed even when nothing is cancelled. `cancel_once` drops this press
        // if the shortcuts thread has already reported it.
        if (l.active && l.escape_shortcut.registered) l.cancel_once();
        return true;
      case AssistantShortcut::identifier:
        if (!l.assistant_shortcut.registered) return false;
        emit assistant_requested();
        return true;
      default:
        return false;
    }
  } catch (...) {
    report_uncaught(current_thread_name(), std::current_exception());
    return false;
  }
}

std::vector<RegisteredDevice> Hotkeys::registered_devices() const {
  return listener_->messages ? Listener::registered_devices(*listener_->messages) : std::vector<RegisteredDevice>{};
}

// Usage, background flag and target window all have to match. A keyboard entry that points to
// another window means that its registration has replaced ours, so the answer is false.
bool Hotkeys::registration_intact(const std::vector<RegisteredDevice>& devices, os::Hwnd window) {
  for (const auto& d : devices) {
    if (d.usage_page == USAGE_PAGE_GENERIC && d.usage == USAGE_KEYBOARD && (d.flags & RIDEV_INPUTSINK) != 0 &&
        d.target == window) {
      return true;
    }
  }
  return false;
}

AssistantShortcut& Hotkeys::assistant_shortcut() { return listener_->assistant_shortcut; }
EscapeShortcut& Hotkeys::escape_shortcut() { return listener_->escape_shortcut; }
QString Hotkeys::mode() const { return mode_; }
bool Hotkeys::active() const { return listener_->active; }
bool Hotkeys::registered() const { return listener_->registered; }
bool Hotkeys::input_watch() const { return listener_->input_watch; }
bool Hotkeys::listening() const { return listener_->listening; }
QString Hotkeys::source() const {
  return listener_->source == Source::Raw ? QStringLiteral("raw") : QStringLiteral("hook");
}
os::Hwnd Hotkeys::hwnd() const { return listener_->hwnd; }
QString Hotkeys::window_class() const { return listener_->window_class; }
std::uint32_t Hotkeys::hook_thread_id() const { return listener_->hook_thread_id; }
bool Hotkeys::thread_ended() const { return listener_->ended.is_set(); }

}  // namespace vesk::platform
