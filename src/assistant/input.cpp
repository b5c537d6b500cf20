/*
 * Turns requests into native keyboard and mouse events: key chords, typed text, text replacement,
 * wheel turns, clicks and drags. The sending functions each make one Sent counter and pass it
 * along, and its count decides whether a refusal is a NoInputSent or a plain AssistantError.
 * Between events the caller's check, or the target's visible bounds, is tested again, so a window
 * that moves stops the sequence. Keys and the mouse button whose press was attempted get a release
 * even when a later step fails. Without a window system nothing is accepted, and the rejection
 * codes follow.
 */
#include "assistant/input.h"

#include "platform/os/installed.h"
#include "platform/os/windows.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <cmath>
#include <set>

namespace vesk::assistant::input {

namespace {

AssistantError error(const char* code) { return AssistantError(QString::fromLatin1(code)); }

std::shared_ptr<os::WindowSystem> windows() { return os::get<os::WindowSystem>(); }

// Only the high bit means "down now"; a state of 0x0001 has just the low bit set and does not
// count as held.
bool held(os::WindowSystem& w, int vk) { return (static_cast<std::uint16_t>(w.async_key_state(vk)) & 0x8000u) != 0; }

// Shift, Ctrl, Alt and the two Windows keys. One of them held by the user would combine with the
// sent keys and turn text into shortcuts.
bool modifier_held() {
  auto w = windows();
  if (!w) return false;
  for (int vk : {16, 17, 18, 91, 92}) {
    if (held(*w, vk)) return true;
  }
  return false;
}

// The left, right and middle buttons with Shift, Ctrl and Alt: any of them held would change what
// a click, drag or wheel turn means.
bool pointer_input_held() {
  auto w = windows();
  if (!w) return false;
  for (int vk : {1, 2, 4, 16, 17, 18}) {
    if (held(*w, vk)) return true;
  }
  return false;
}

// Page Up to Down arrow (33 to 40) and Delete (46) share scan codes with the numeric keypad; the
// extended flag tells them apart.
bool extended(int code) { return (code >= 33 && code <= 40) || code == 46; }

os::Input key_event(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  os::Input in;
  in.type = os::INPUT_KEYBOARD;
  in.u.ki = os::KeybdInput{};
  in.u.ki.wVk = vk;
  in.u.ki.wScan = scan;
  in.u.ki.dwFlags = flags;
  in.u.ki.time = 0;
  in.u.ki.dwExtraInfo = INPUT_TAG;
  return in;
}

os::Input mouse_event(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  os::Input in;
  in.type = os::INPUT_MOUSE;
  in.u.mi = os::MouseInput{};
  in.u.mi.dx = dx;
  in.u.mi.dy = dy;
  in.u.mi.mouseData = data;
  in.u.mi.dwFlags = flags;
  in.u.mi.time = 0;
  in.u.mi.dwExtraInfo = INPUT_TAG;
  return in;
}

// Returns how many events the system accepted, which can be fewer than given, so callers compare
// it with their own count.
std::uint32_t send(const std::vector<os::Input>& events) {
  auto w = windows();
  if (!w || events.empty()) return 0;
  return w->send_input(static_cast<std::uint32_t>(events.size()), events.data(), static_cast<int>(sizeof(os::Input)));
}

// Counts what went in; a refusal before the first event is raised as NoInputSent with its code.
struct Sent {
  // While this is 0, refuse and run raise NoInputSent, which the executor reports as blocked. From
  // the first counted event on, the same code goes out as a plain AssistantError, since the window
  // may have changed.
  int events = 0;
  [[noreturn]] void refuse(const char* code) const {
    if (events == 0) throw NoInputSent(QString::fromLatin1(code));
    throw error(code);
  }
  // Runs a check; its AssistantError becomes a no-input refusal while nothing went in yet.
  void run(const Check& check) const {
    if (!check) return;
    try {
      check();
    } catch (const NoInputSent&) {
      throw;
    } catch (const BeforeInputChanged&) {
      // Passes through unchanged, because the executor has its own handler for it that reports a
      // stale observation.
      throw;
    } catch (const AssistantError& e) {
      if (events == 0) throw NoInputSent(e.code());
      throw;
    }
  }
};

std::u16string utf16(const std::string& text) { return QString::fromStdString(text).toStdU16String(); }

// Finds either half of a surrogate pair: U+1F600 is the two units D83D DE00, and both lie in the
// range.
bool supplementary(const std::u16string& units) {
  return std::any_of(units.begin(), units.end(), [](char16_t u) { return u >= 0xD800 && u <= 0xDFFF; });
}

// key_chord with a shared count of what went in.
void chord(const std::string& text, const Check& check, const KeySender& custom, Sent& sent) {
  std::vector<int> codes;
  try {
    codes = chord_codes(text);
  } catch (const AssistantError& e) {
    if (sent.events == 0) throw NoInputSent(e.code());
    throw;
  }
  const KeySender sender = custom ? custom : KeySender([](int code, bool released) {
    std::uint32_t flags = released ? KEYEVENTF_KEYUP : 0;
    if (extended(code)) flags |= KEYEVENTF_EXTENDEDKEY;
    if (send({key_event(static_cast<std::uint16_t>(code), 0, flags)}) != 1) throw error("key_input_rejected");
  });
  // The held-modifier test comes before the first key only; once the chord has pressed its own
  // Ctrl, the test would see that key. A custom sender skips it, but the check still runs before
  // each key.
  if (!custom) {
    sent.run(check);
    if (modifier_held()) sent.refuse("physical_modifier_held");
  }
  std::vector<int> pressed;
  std::exception_ptr failure;
  try {
    for (int code : codes) {
      sent.run(check);
      pressed.push_back(code);  // attempted: released whatever happens
      sender(code, false);
      ++sent.events;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  std::exception_ptr release_failure;
  // Releases run in reverse, so CTRL+A is sent as 17 down, 65 down, 65 up, 17 up. A release that
  // throws does not stop the remaining ones, which would otherwise leave keys down.
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
    try {
      sender(*it, true);
      ++sent.events;
    } catch (...) {
      release_failure = std::current_exception();
    }
  }
  // A failed release outranks the earlier failure, as a key may still be down.
  if (release_failure) std::rethrow_exception(release_failure);
  if (failure) std::rethrow_exception(failure);
}

void unicode(const std::u16string& units, const Check& check, Sent& sent) {
  if (supplementary(units)) sent.refuse("supplementary_text_requires_paste");
  // Text goes out in slices so that a cancel, a changed window or a modifier pressed midway stops
  // it before the next slice. Empty text sends nothing.
  for (std::size_t at = 0; at < units.size(); at += SLICE) {
    sent.run(check);
    if (modifier_held()) sent.refuse("physical_modifier_held");
    const std::size_t end = std::min(units.size(), at + SLICE);
    std::vector<os::Input> batch;
    for (std::size_t i = at; i < end; ++i) {
      batch.push_back(key_event(0, units[i], KEYEVENTF_UNICODE));
      batch.push_back(key_event(0, units[i], KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
    }
    const std::uint32_t accepted = send(batch);
    sent.events += static_cast<int>(accepted);
    if (accepted < batch.size()) {
      // An odd count left a key down without its key-up: that one goes alone.
      if (accepted % 2 == 1) {
        // Events alternate down and up, so with 3 of 6 accepted the last one in was the second
        // character's key-down, and batch[3] is its key-up.
        if (send({batch[accepted]}) == 1) ++sent.events;
      }
      sent.refuse("input_rejected");
    }
  }
}

// The virtual screen's origin and size.
struct Screen {
  int left = 0, top = 0, width = 0, height = 0;
};

Screen virtual_screen() {
  Screen s;
  if (auto w = windows()) {
    s.left = w->system_metrics(SM_XVIRTUALSCREEN);
    s.top = w->system_metrics(SM_YVIRTUALSCREEN);
    s.width = w->system_metrics(SM_CXVIRTUALSCREEN);
    s.height = w->system_metrics(SM_CYVIRTUALSCREEN);
  }
  return s;
}

std::int32_t normalised(std::int64_t offset, int extent) {
  // A screen one pixel wide (or none) has a single position.
  if (extent < 2) return 0;
  // The last pixel has to land on 65535, hence extent - 1: with a width of 1920, offset 0 gives 0,
  // 960 gives 32785 and 1919 gives 65535.
  return static_cast<std::int32_t>(std::nearbyint(static_cast<double>(offset) * 65535.0 / (extent - 1)));
}

bool move_to(Point p) {
  const auto [dx, dy] = absolute_position(p);
  // MOUSEEVENTF_VIRTUALDESK makes the coordinates span all monitors, matching absolute_position;
  // without it they would cover the primary one only.
  return send({mouse_event(dx, dy, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE)}) == 1;
}

os::Hwnd root_at(Point p) {
  auto w = windows();
  if (!w) return 0;
  const os::Hwnd at = w->window_from_point(os::Point{p.x, p.y});
  // The window under a point is often a child control, so its root is taken for comparison with
  // the target's top-level handle.
  return at == 0 ? 0 : w->ancestor(at, os::GA_ROOT);
}

}  // namespace

const std::map<std::string, int>& KEYS() {
  static const std::map<std::string, int> keys = [] {
    std::map<std::string, int> k = {{"ENTER", 13}, {"TAB", 9},     {"ESC", 27},      {"SPACE", 32},
                                    {"BACKSPACE", 8}, {"DELETE", 46}, {"HOME", 36},   {"END", 35},
                                    {"PAGEUP", 33}, {"PAGEDOWN", 34}, {"LEFT", 37},   {"UP", 38},
                                    {"RIGHT", 39},  {"DOWN", 40}};
    // Virtual key codes of letters and digits equal their ASCII codes; F1 to F12 follow as 112 to
    // 123.
    for (char c = 'A'; c <= 'Z'; ++c) k[std::string(1, c)] = c;
    for (char c = '0'; c <= '9'; ++c) k[std::string(1, c)] = c;
    for (int f = 1; f <= 12; ++f) k["F" + std::to_string(f)] = 111 + f;
    return k;
  }();
  return keys;
}

const std::map<std::string, int>& MODIFIERS() {
  static const std::map<std::string, int> modifiers = {{"CTRL", 17}, {"ALT", 18}, {"SHIFT", 16}};
  return modifiers;
}

std::vector<int> chord_codes(const std::string& chord) {
  if (chord.empty() || code_points(chord) > static_cast<std::size_t>(CHORD_LENGTH))
    throw error("invalid_key_chord");
  std::string upper;
  for (char c : chord) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = upper.find('+', start);
    parts.push_back(upper.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  if (parts.empty() || parts.size() > 4) throw error("invalid_key_chord");
  std::set<std::string> seen;
  std::vector<int> codes;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (!seen.insert(part).second) throw error("invalid_key_chord");
    const bool last = i + 1 == parts.size();
    // The last part must be a key and those before it modifiers: "ctrl+shift+a" gives 17, 16, 65,
    // while "CTRL" alone, "A+CTRL" and "CTRL+" (whose last part is empty) are refused.
    const auto& table = last ? KEYS() : MODIFIERS();
    auto it = table.find(part);
    if (it == table.end()) throw error("invalid_key_chord");
    codes.push_back(it->second);
  }
  return codes;
}

std::vector<std::string> observed_chords(const std::string& text) {
  static const QRegularExpression pattern(
      QStringLiteral("\\b(?:(?:Ctrl|Control|Alt|Shift)\\+){1,3}(?:F(?:1[0-2]|[1-9])|[A-Z0-9])\\b"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  std::vector<std::string> out;
  auto matches = pattern.globalMatch(QString::fromStdString(text));
  while (matches.hasNext() && static_cast<int>(out.size()) < MOST_CHORDS) {
    QString found = matches.next().captured(0).toUpper();
    found.replace(QStringLiteral("CONTROL"), QStringLiteral("CTRL"));
    const std::string chord = found.toStdString();
    // The pattern can match a repeated modifier: "Ctrl+Control+A" becomes "CTRL+CTRL+A", which
    // chord_codes refuses, so it is left out.
    try {
      chord_codes(chord);
    } catch (const AssistantError&) {
      continue;
    }
    if (std::find(out.begin(), out.end(), chord) == out.end()) out.push_back(chord);
  }
  return out;
}

void key_chord(const std::string& text, const Check& check, KeySender send_key) {
  Sent sent;
  chord(text, check, send_key, sent);
}

void type_unicode(const std::string& text, const Check& check) {
  Sent sent;
  unicode(utf16(text), check, sent);
}

Cleanup replace_focused_text(const std::string& text, const Check& check, const Paste& paste) {
  Sent sent;
  const std::u16string units = utf16(text);
  const bool astral = supplementary(units);
  const bool multiline = units.find(u'\n') != std::u16string::npos || units.find(u'\r') != std::u16string::npos;
  // Both refusals come before CTRL+A, while the count is 0, so the field is untouched and they go
  // out as NoInputSent.
  if (astral && !paste) sent.refuse("supplementary_text_requires_paste");
  if (multiline && !paste) sent.refuse("multiline_text_requires_paste");
  sent.run(check);
  chord("CTRL+A", check, {}, sent);
  sent.run(check);
  Cleanup cleanup;
  if (astral || multiline) {
    cleanup = paste(text, check);
  } else if (!units.empty()) {
    unicode(units, check, sent);
  } else {
    // With everything selected, an empty replacement is a single Backspace that deletes the
    // selection.
    chord("BACKSPACE", check, {}, sent);
  }
  try {
    chord("CTRL+HOME", check, {}, sent);
  } catch (...) {
    // The caller receives the cleanup only on a normal return, so when this last chord fails it
    // has to run here.
    if (cleanup) cleanup();
    throw;
  }
  return cleanup;
}

void screen_keyboard(const std::string& tool, const Target& target, const Bounds& bounds, const std::string& value,
                     const CancelTokenPtr& cancel, const VisibleGeometry& visible_geometry) {
  // Runs before each key of a chord and each slice of text, so a cancel or a change of the visible
  // bounds ends the input between events.
  const Check check = [&] {
    if (cancel) cancel->check();
    if (!visible_geometry || !(visible_geometry(target) == bounds)) throw error("keyboard_target_changed");
  };
  Sent sent;
  sent.run(check);
  if (tool == "screen.type_text") {
    unicode(utf16(value), check, sent);
  } else if (tool == "screen.press_key") {
    chord(value, check, {}, sent);
  } else {
    sent.refuse("unknown_keyboard_tool");
  }
}

void scroll_action(const Target& target, const Bounds& bounds, Point position, const Json& delta,
                   const CancelTokenPtr& cancel, const VisibleGeometry& visible_geometry) {
  Sent sent;
  // The type is tested first, so a real such as 120.0 is refused before it is read as an integer.
  // The range allows ten notches either way.
  if (!delta.is_number_integer() || delta.get<std::int64_t>() == 0 || delta.get<std::int64_t>() < -1200 ||
      delta.get<std::int64_t>() > 1200)
    sent.refuse("invalid_scroll_delta");
  // A delta of -120, one notch toward the user, is later sent as 4294967176 in the unsigned field.
  const auto wheel = static_cast<std::int32_t>(delta.get<std::int64_t>());
  if (cancel) cancel->check();
  if (pointer_input_held()) sent.refuse("physical_input_held");
  const auto same_bounds = [&] {
    bool same = false;
    sent.run([&] { same = visible_geometry && visible_geometry(target) == bounds; });
    return same;
  };
  if (!same_bounds() || root_at(position) != static_cast<os::Hwnd>(target.hwnd())) sent.refuse("scroll_target_changed");
  if (!move_to(position)) sent.refuse("scroll_move_rejected");
  // The pointer move counts as input, so a refusal after it no longer claims that nothing was
  // sent.
  ++sent.events;
  if (cancel) cancel->check();
  if (!same_bounds()) sent.refuse("scroll_target_changed");
  // Windows counts 120 a notch, positive away from the user; a negative delta is its 32-bit two's
  // complement in the unsigned field.
  if (send({mouse_event(0, 0, static_cast<std::uint32_t>(wheel), MOUSEEVENTF_WHEEL)}) != 1)
    sent.refuse("scroll_input_rejected");
}

void mouse_action(const std::string& tool, const Target& target, const Bounds& bounds, Point start, Point end,
                  const CancelTokenPtr& cancel, const VisibleGeometry& visible_geometry) {
  Sent sent;
  // A failure of the visible bounds themselves (the target no longer in front, covered, gone)
  // keeps its own code, and before the first event it says that nothing went in.
  const auto guard = [&](Point p) {
    if (cancel) cancel->check();
    bool same = false;
    sent.run([&] { same = visible_geometry && visible_geometry(target) == bounds; });
    if (!same || root_at(p) != static_cast<os::Hwnd>(target.hwnd())) sent.refuse("pointer_target_changed");
  };
  guard(start);
  // Asked once, before the press: during a drag the button put down here would itself read as
  // held.
  if (pointer_input_held()) sent.refuse("physical_input_held");
  if (!move_to(start)) sent.refuse("mouse_move_rejected");
  ++sent.events;
  guard(start);
  std::exception_ptr failure;
  try {
    // Thrown inside the try block, so that even a rejected press is followed by the release below.
    if (send({mouse_event(0, 0, 0, MOUSEEVENTF_LEFTDOWN)}) != 1) throw error("mouse_input_rejected");
    ++sent.events;
    if (tool == "screen.drag") {
      for (int i = 1; i <= DRAG_STEPS; ++i) {
        // Points lie on a straight line and the last step lands exactly on the end: from x 100 to
        // 200, the halfway step is 150. Each is guarded before the move, so the drag stops where
        // another window covers the path.
        const Point p{static_cast<std::int32_t>(std::nearbyint(start.x + (end.x - start.x) * static_cast<double>(i) / DRAG_STEPS)),
                      static_cast<std::int32_t>(std::nearbyint(start.y + (end.y - start.y) * static_cast<double>(i) / DRAG_STEPS))};
        guard(p);
        if (!move_to(p)) throw error("mouse_move_rejected");
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The release goes whenever the press was attempted, also after a failure.
  if (send({mouse_event(0, 0, 0, MOUSEEVENTF_LEFTUP)}) != 1) throw error("mouse_input_rejected");
  // Reached only when the release was accepted; a rejected release is reported instead of the
  // earlier failure.
  if (failure) std::rethrow_exception(failure);
}

std::pair<std::int32_t, std::int32_t> absolute_position(Point point) {
  const Screen s = virtual_screen();
  // The origin is negative when a monitor lies left of the primary one: with left -1920 and width
  // 3840, x -1920 maps to 0 and 1919 to 65535. Widening before the subtraction avoids 32-bit
  // overflow.
  return {normalised(static_cast<std::int64_t>(point.x) - s.left, s.width),
          normalised(static_cast<std::int64_t>(point.y) - s.top, s.height)};
}

}  // namespace vesk::assistant::input
