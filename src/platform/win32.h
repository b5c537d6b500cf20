#pragma once
// The Windows boundary: which window and control hold the keyboard focus, where the caret is, which
// keyboard layout is in force, which process owns a window or holds the clipboard open, which modifier
// keys are down; the one synthetic paste; the native styles of the program's own frameless windows;
// the monitors. Every coordinate is in physical screen pixels. Nothing here raises: a missing window,
// focus, caret, process name or monitor gives 0, nothing, "" or omission.
//
// Window titles of other programs are private: compare them in memory, never log, store or send them.

#include "platform/os/windows.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::platform {

using Handle = std::uintptr_t;  // window, monitor and layout handles; 0 for none
using Rect = os::Rect;

struct Caret {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t height = 0;
  friend bool operator==(const Caret&, const Caret&) = default;
};

// The writing field a dictation aims at, as captured at one moment.
struct Target {
  Handle hwnd = 0;    // the foreground top-level window
  Handle focus = 0;   // the window holding the keyboard focus in that window's GUI thread
  Handle layout = 0;  // keyboard layout of the input thread
  std::optional<Caret> caret;
  Rect rect{};  // window rectangle of hwnd; all 0 when it could not be read
  std::vector<std::int32_t> identity;  // UI Automation runtime id of the focused element, when asked for
  bool password = false;               // only known when identity was asked for
  friend bool operator==(const Target&, const Target&) = default;
};

// How long a capture waits for the UI Automation probe.
inline constexpr double PROBE_TIMEOUT = 0.22;
inline constexpr int MIN_CARET_HEIGHT = 16;

struct BlockingKey {
  const char* name;
  int virtual_key;
};
// Modifiers that must not be held when a paste is sent (Ctrl is absent: the paste presses it).
inline constexpr std::array<BlockingKey, 6> PASTE_BLOCKING_KEYS{{
    {"LShift", 0xA0},
    {"RShift", 0xA1},
    {"LAlt", 0xA4},
    {"RAlt", 0xA5},
    {"LWin", 0x5B},
    {"RWin", 0x5C},
}};

inline constexpr int VK_CONTROL = 17;
inline constexpr int VK_V = 86;

// Field capture. With `accessible`, also asks the UI Automation probe for the focused element's
// identity, password flag and caret, waiting at most `timeout` seconds.
Target capture_target(bool accessible = false, double timeout = PROBE_TIMEOUT);
// Whether the target is still the live, focused, non-password field it was.
bool same_target(const Target& target, double timeout = PROBE_TIMEOUT);

// Keyboard layouts.
std::vector<Handle> keyboard_layouts();
Handle current_layout();
Handle foreground_layout();

// Keys, clipboard and paste.
void note_key(int virtual_key, bool injected, std::optional<double> at = std::nullopt);
std::optional<double> key_seen_at(int virtual_key, bool injected);
QStringList held_modifiers();
QString clipboard_holder();

// What one synthetic Ctrl+V did. SendInput inserts the four events in order and reports how many
// went in; when it stops early, the keys still down are let go at once with key-up events of the
// same kind, so Ctrl never stays held for the owner's next keystrokes.
struct PasteKeys {
  std::uint32_t accepted = 0;  // of Ctrl down, V down, V up, Ctrl up
  std::uint32_t released = 0;  // key-up events sent afterwards and accepted
  std::uint32_t to_release = 0;  // key-up events that were needed afterwards
  // All four went in: an ordinary paste.
  bool complete() const { return accepted == 4; }
  // Ctrl and V went down: the field may paste, so the paste counts as sent.
  bool pressed() const { return accepted >= 2; }
};
PasteKeys send_paste();

// The program's own windows.
void make_no_activate(Handle window);
bool animations_enabled();
bool round_window(Handle window);
std::uint32_t window_style(Handle window);
std::uint32_t enable_resizable_frame(Handle window);
std::pair<int, int> frame_border_thickness(Handle window);
bool is_zoomed(Handle window);
// The main window's answer to WM_NCCALCSIZE: 0 (handled) or none (let the default handling run).
// `lparam` points at the NcCalcSizeParams of the message when `wparam` is non-zero.
std::optional<os::LongPtr> handle_nccalcsize(Handle window, os::UIntPtr wparam, os::LongPtr lparam);

// Monitors and processes.
std::map<QString, Rect> monitor_rectangles();

// One display monitor as GetMonitorInfoW describes it: its device name (the name the toolkit gives
// its screen, such as \\.\DISPLAY1), its whole rectangle and its work area, in physical pixels.
struct Monitor {
  Handle handle = 0;
  QString device;
  Rect rect{};
  Rect work{};
  friend bool operator==(const Monitor&, const Monitor&) = default;
};
// The monitor nearest to a screen point, and the one nearest to a window (MONITOR_DEFAULTTONEAREST);
// nothing when the lookup or the monitor's description fails.
std::optional<Monitor> monitor_nearest_point(os::Point point);
std::optional<Monitor> monitor_nearest_window(Handle window);
QString window_title(Handle window);
std::uint32_t window_process_id(Handle window);
QString process_name(Handle window);

}  // namespace vesk::platform
