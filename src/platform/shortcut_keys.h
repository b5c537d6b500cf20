#pragma once
// The logic under the global shortcuts, free of threads and windows: the key state machine that
// recognises a tap of Right Ctrl and the reader chord of Right Alt with Right Ctrl and recovers from
// lost key-ups; Escape as the cancel key while busy; the assistant's hot key; and the tick arithmetic
// and input-timing counters the listener's watchdog and the return watcher use.
//
// Key codes are sided virtual-key codes (see raw_keys.h); the state machine never sees the unsided
// Shift, Ctrl and Alt codes, and never sees injected input.

#include "platform/os/messages.h"
#include "platform/os/windows.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace vesk::platform {

inline constexpr int VK_ESCAPE = 27;
inline constexpr int VK_SPACE = 32;
inline constexpr int VK_F8 = 119;
inline constexpr int VK_F9 = 120;
inline constexpr int VK_F10 = 121;

inline constexpr double HOOK_SILENCE_MS = 1500;

// ---- Ticks: the system's 32-bit millisecond counters, compared modulo 2^32.

// The system's tick count now (0 when no window system is installed).
std::uint32_t tick_count();
// Milliseconds from `tick` to `present`, modulo 2^32.
std::uint32_t since_tick(std::uint32_t tick, std::uint32_t present);
// Milliseconds from `tick` to the tick count now.
std::uint32_t since_tick(std::uint32_t tick);
// The tick of the last input the system saw from any device; nothing when the query fails.
std::optional<std::uint32_t> last_input_tick();
std::optional<std::uint32_t> last_input_tick(os::WindowSystem& windows);
// Whether the keyboard reports the key down now (high bit of its asynchronous state), whatever the
// program was told.
bool key_is_physically_down(int vk);
bool key_is_physically_down(os::WindowSystem& windows, int vk);
// True when the hooks have been silent for longer than the machine has been idle, plus a grace.
bool hooks_look_dead(double silence_ms, double idle_ms, double grace_ms = HOOK_SILENCE_MS);
// How late an event stamped `stamp` is handled at `present`: nothing for a stamp of 0, and nothing
// for a distance of 60,000 ms or more (a stamp later than the present wraps to a huge distance).
std::optional<std::uint32_t> lateness_ms(std::uint32_t stamp, std::uint32_t present);

// Counters of how late input was handled.
struct InputLateness {
  int events = 0;
  int over50 = 0;
  int over200 = 0;
  std::uint32_t max = 0;

  void record(std::optional<std::uint32_t> lateness);
  bool slow() const { return over50 > 0; }
  QString summary() const;
  void reset();
};

// ---- The key state machine.

class ShortcutState {
 public:
  // `key_down` answers whether the keyboard reports a key down now; by default the system's state.
  using KeyDown = std::function<bool(int vk)>;
  explicit ShortcutState(KeyDown key_down = {});

  // One key event: the actions it completes, none, "toggle" (a tap of Right Ctrl) or "reader" (the
  // chord). `fresh` is false when the event was handled too long after it happened for the
  // keyboard's present state to describe it; then no resync is made.
  QStringList key(int vk, bool down, bool fresh = true);
  // Drops beliefs the keyboard no longer shares; only when no input is waiting.
  void resync_idle();
  // Forgets every held key and flag (after a session change or a lost registration).
  void forget_everything();
  // The current Right Ctrl hold is no tap (a click, or a hold the mouse watch missed).
  void mark_right_ctrl_used();

  bool ctrl_down = false;
  bool alt_down = false;
  bool left_ctrl_down = false;
  bool ctrl_used = false;
  bool chord_latched = false;
  bool chord_invalid = false;
  std::set<int> other_keys;
  int recoveries = 0;

 private:
  void resync(std::optional<int> arriving);
  void clear_chord_when_released();
  KeyDown key_down_;
};

// ---- Escape while busy.

class EscapeShortcut {
 public:
  static constexpr int identifier = 22092;

  // Hot keys go through `messages`; by default the installed message layer.
  explicit EscapeShortcut(std::shared_ptr<os::Messages> messages = {});

  // Claims Escape as a global hot key when it becomes active, releases it when it becomes inactive.
  void configure(bool active);
  // The fallback hook's path: "consume" or "cancel" swallow the key; "" lets it pass.
  QString key(int vk, bool down, bool injected);
  // The Raw Input path: "press" once per physical press, else "".
  QString observe(int vk, bool down, bool injected);

  // Written on the UI thread, read on the shortcuts thread.
  std::atomic<bool> active{false};
  std::atomic<bool> registered{false};
  // Shortcuts thread only.
  bool held = false;

 private:
  std::shared_ptr<os::Messages> messages_;
};

// ---- The assistant's hot key.

class AssistantShortcut {
 public:
  static constexpr int identifier = 22093;
  static const std::map<QString, int>& keys();  // "f9" -> 120, "f10" -> 121

  explicit AssistantShortcut(std::shared_ptr<os::Messages> messages = {});

  // Puts the mode ("none", "f9" or "f10") in force; answers whether the requested shortcut is.
  bool configure(const QString& mode);
  void close();
  QString mode() const;

  std::atomic<bool> registered{false};

 private:
  std::shared_ptr<os::Messages> messages_;
  QString mode_ = "none";
};

}  // namespace vesk::platform
