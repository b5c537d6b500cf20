/*
 * Tracks key events to recognise the Right Ctrl tap and the reader chord, and manages the hot keys
 * for Escape and the assistant. ShortcutState keeps its own picture of which keys are held and, at
 * chosen fresh events, corrects it against the keyboard, so that a lost key-up does not block
 * later shortcuts. The two hot-key classes register through the message layer and record whether
 * that worked. The tick helpers supply wrap-around time differences to the lateness check.
 */
#include "platform/shortcut_keys.h"

#include "platform/raw_keys.h"

#include <algorithm>

namespace vesk::platform {

namespace {
std::shared_ptr<os::WindowSystem> window_system() { return os::get<os::WindowSystem>(); }
}  // namespace

std::uint32_t tick_count() {
  const auto windows = window_system();
  return windows ? windows->tick_count() : 0;
}

// Stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
std::uint32_t since_tick(std::uint32_t tick, std::uint32_t present) {
  return present - tick;  // unsigned arithmetic is modulo 2^32
}

std::uint32_t since_tick(std::uint32_t tick) { return since_tick(tick, tick_count()); }

std::optional<std::uint32_t> last_input_tick(os::WindowSystem& windows) {
  os::LastInputInfo info;
  // The Windows query expects the structure's size to be set before the call.
  info.cbSize = sizeof(os::LastInputInfo);
  if (!windows.last_input_info(&info)) return std::nullopt;
  return info.dwTime;
}

std::optional<std::uint32_t> last_input_tick() {
  const auto windows = window_system();
  if (!windows) return std::nullopt;
  return last_input_tick(*windows);
}

bool key_is_physically_down(os::WindowSystem& windows, int vk) {
  return (static_cast<std::uint16_t>(windows.async_key_state(vk)) & 0x8000u) != 0;
}

// With no window system a key reads as up, so a ShortcutState using this default would drop held
// keys on a resync.
bool key_is_physically_down(int vk) {
  const auto windows = window_system();
  return windows && key_is_physically_down(*windows, vk);
}

bool hooks_look_dead(double silence_ms, double idle_ms, double grace_ms) { return silence_ms > idle_ms + grace_ms; }

std::optional<std::uint32_t> lateness_ms(std::uint32_t stamp, std::uint32_t present) {
  if (stamp == 0) return std::nullopt;
  const std::uint32_t distance = since_tick(stamp, present);
  if (distance < 60'000) return distance;
  return std::nullopt;
}

// ---- InputLateness

void InputLateness::record(std::optional<std::uint32_t> lateness) {
  if (!lateness) return;
  ++events;
  // The counters overlap: 250 ms raises both over50 and over200.
  if (*lateness > 50) ++over50;
  if (*lateness > 200) ++over200;
  max = std::max(max, *lateness);
}

QString InputLateness::summary() const {
  return QStringLiteral("events=%1 over50=%2 over200=%3 max=%4").arg(events).arg(over50).arg(over200).arg(max);
}

void InputLateness::reset() { *this = InputLateness{}; }

// ---- ShortcutState

ShortcutState::ShortcutState(KeyDown key_down) : key_down_(std::move(key_down)) {
  if (!key_down_) key_down_ = [](int vk) { return key_is_physically_down(vk); };
}

QStringList ShortcutState::key(int vk, bool down, bool fresh) {
  // The arriving key's own state need not be recorded by the system yet, so it is never checked.
  if (down && fresh && (vk == VK_RCONTROL || vk == VK_RMENU)) resync(vk);

  if (vk == VK_RCONTROL) {
    if (!down) {
      // Read before ctrl_down and chord_latched are cleared below, since a tap depends on both.
      const bool tap = ctrl_down && !ctrl_used && !chord_latched && !alt_down;
      ctrl_down = false;
      // The chord flags outlast the first of the two releases, so pressing one key again while the
      // other stays down does not fire the reader twice.
      if (!alt_down) chord_latched = chord_invalid = false;
      return tap ? QStringList{QStringLiteral("toggle")} : QStringList{};
    }
    // Auto-repeat arrives with ctrl_down already set and must not reset ctrl_used, or a hold that
    // was used with another key could end as a tap.
    if (!ctrl_down) ctrl_used = !other_keys.empty() || left_ctrl_down;
    ctrl_down = true;
  } else if (vk == VK_RMENU) {
    alt_down = down;
    if (!down) {
      if (!ctrl_down) chord_latched = chord_invalid = false;
      return {};
    }
  } else if (vk == VK_LCONTROL) {
    left_ctrl_down = down;
    if (down && ctrl_down) ctrl_used = true;
  } else if (down) {
    other_keys.insert(vk);
    if (ctrl_down) ctrl_used = true;
  } else {
    other_keys.erase(vk);
  }

  // A lost key-up would leave a stale entry in other_keys and spoil the chord, so the set is
  // checked against the keyboard before chord_invalid is set.
  if (ctrl_down && alt_down && !other_keys.empty() && fresh) resync(down ? std::optional<int>(vk) : std::nullopt);
  // Stays set until both chord keys are up, so releasing the extra key does not turn the same hold
  // into the reader chord.
  if (ctrl_down && alt_down && !other_keys.empty()) chord_invalid = true;
  if (ctrl_down && alt_down && other_keys.empty() && !chord_latched && !chord_invalid) {
    chord_latched = true;
    ctrl_used = true;  // the Right Ctrl release that ends the chord is no tap
    return {QStringLiteral("reader")};
  }
  return {};
}

void ShortcutState::resync(std::optional<int> arriving) {
  bool dropped = false;
  for (auto it = other_keys.begin(); it != other_keys.end();) {
    if (*it != arriving && !key_down_(*it)) {
      it = other_keys.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  const auto stale = [&](bool belief, int vk) { return belief && arriving != vk && !key_down_(vk); };
  if (stale(left_ctrl_down, VK_LCONTROL)) {
    left_ctrl_down = false;
    dropped = true;
  }
  if (stale(alt_down, VK_RMENU)) {
    alt_down = false;
    dropped = true;
  }
  if (stale(ctrl_down, VK_RCONTROL)) {
    ctrl_down = false;
    ctrl_used = false;
    dropped = true;
  }
  // One resync counts once, however many keys it dropped.
  if (dropped) ++recoveries;
  clear_chord_when_released();
}

void ShortcutState::clear_chord_when_released() {
  if (!ctrl_down && !alt_down) chord_latched = chord_invalid = false;
}

void ShortcutState::resync_idle() { resync(std::nullopt); }

void ShortcutState::forget_everything() {
  ctrl_down = alt_down = left_ctrl_down = false;
  ctrl_used = chord_latched = chord_invalid = false;
  other_keys.clear();
}

void ShortcutState::mark_right_ctrl_used() {
  if (ctrl_down) ctrl_used = true;
}

// ---- EscapeShortcut

EscapeShortcut::EscapeShortcut(std::shared_ptr<os::Messages> messages)
    : messages_(messages ? std::move(messages) : os::messages()) {}

void EscapeShortcut::configure(bool make_active) {
  // Registration is tried only on the change to active; if it fails, registered stays false and
  // key() handles Escape instead.
  if (!active && make_active) {
    registered = messages_ && messages_->register_hot_key(0, identifier, os::MOD_NOREPEAT, VK_ESCAPE);
  } else if (!make_active && registered) {
    if (messages_) messages_->unregister_hot_key(0, identifier);
    registered = false;
  }
  active = make_active;
}

// A press answered with "cancel" is swallowed up to and including its release, auto-repeats too,
// even if active turns false in between.
QString EscapeShortcut::key(int vk, bool down, bool injected) {
  if (vk != VK_ESCAPE || injected) return {};
  if (!down && held) {
    held = false;
    return QStringLiteral("consume");
  }
  if (held) return QStringLiteral("consume");
  if (down && active && !registered) {
    held = true;
    return QStringLiteral("cancel");
  }
  return {};
}

QString EscapeShortcut::observe(int vk, bool down, bool injected) {
  if (vk != VK_ESCAPE || injected) return {};
  if (!down) {
    held = false;
    return {};
  }
  if (held) return {};
  held = true;
  return QStringLiteral("press");
}

// ---- AssistantShortcut

const std::map<QString, int>& AssistantShortcut::keys() {
  static const std::map<QString, int> table{{QStringLiteral("f9"), VK_F9}, {QStringLiteral("f10"), VK_F10}};
  return table;
}

AssistantShortcut::AssistantShortcut(std::shared_ptr<os::Messages> messages)
    : messages_(messages ? std::move(messages) : os::messages()) {}

bool AssistantShortcut::configure(const QString& mode) {
  // A mode whose registration failed is not taken as settled, so asking for it again makes a new
  // attempt.
  if (mode == mode_ && (registered || mode == QLatin1String("none"))) return true;
  close();
  // Kept even when the steps below fail, so mode() gives the request and registered tells whether
  // it is in force.
  mode_ = mode;
  if (mode == QLatin1String("none")) return true;
  const auto found = keys().find(mode);
  if (found == keys().end()) return false;
  registered = messages_ && messages_->register_hot_key(0, identifier, os::MOD_NOREPEAT, found->second);
  return registered;
}

void AssistantShortcut::close() {
  if (registered && messages_) messages_->unregister_hot_key(0, identifier);
  registered = false;
}

QString AssistantShortcut::mode() const { return mode_; }

}  // namespace vesk::platform
