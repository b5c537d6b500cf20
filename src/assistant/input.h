#pragma once
// The assistant's only source of synthetic keyboard and mouse input: key chords, Unicode typing, the
// replacement of a focused field's text, wheel scrolls, clicks and drags. Every event goes through
// SendInput and carries INPUT_TAG. A check supplied by the caller runs before each press and each
// batch; input stops while the owner physically holds a key or button.
//
// A refusal that comes before the first event went in (a held key, a failed guard, a bad chord) is
// raised as NoInputSent with its own code, so the executor can report that nothing was sent.

#include "assistant/contracts.h"
#include "assistant/executor.h"
#include "platform/input_tag.h"
#include "assistant/session.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::assistant::input {

// Key names of a chord and their virtual-key codes, and the modifiers.
const std::map<std::string, int>& KEYS();
const std::map<std::string, int>& MODIFIERS();
inline constexpr int CHORD_LENGTH = 40;
inline constexpr int SLICE = 32;
inline constexpr int MOST_CHORDS = 8;
inline constexpr int DRAG_STEPS = 20;

inline constexpr std::uint32_t KEYEVENTF_EXTENDEDKEY = 0x1;
inline constexpr std::uint32_t KEYEVENTF_KEYUP = 0x2;
inline constexpr std::uint32_t KEYEVENTF_UNICODE = 0x4;
inline constexpr std::uint32_t MOUSEEVENTF_MOVE = 0x0001;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr std::uint32_t MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr std::uint32_t MOUSEEVENTF_VIRTUALDESK = 0x4000;
inline constexpr std::uint32_t MOUSEEVENTF_ABSOLUTE = 0x8000;
inline constexpr int SM_XVIRTUALSCREEN = 76;
inline constexpr int SM_YVIRTUALSCREEN = 77;
inline constexpr int SM_CXVIRTUALSCREEN = 78;
inline constexpr int SM_CYVIRTUALSCREEN = 79;

// Raises to stop: Cancelled, or an AssistantError of the caller's guard.
using Check = std::function<void()>;
// Sends one key event; replaceable in key_chord.
using KeySender = std::function<void(int code, bool released)>;
using Cleanup = std::function<void()>;
// Puts text in through the clipboard lease and answers the clean-up that restores it.
using Paste = std::function<Cleanup(const std::string& text, const Check& check)>;
// The target's current visible bounds (the capture service's visible_geometry).
using VisibleGeometry = std::function<Bounds(const Target&)>;

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Chords written in text ("Ctrl+Shift+R"), upper-cased with "CONTROL" as "CTRL", valid and each once,
// at most 8, in order of appearance.
std::vector<std::string> observed_chords(const std::string& text);
// The codes of a chord: its modifiers in the written order, then its key; "invalid_key_chord".
std::vector<int> chord_codes(const std::string& chord);

void key_chord(const std::string& chord, const Check& check, KeySender send = {});
void type_unicode(const std::string& text, const Check& check);
Cleanup replace_focused_text(const std::string& text, const Check& check, const Paste& paste = {});

void screen_keyboard(const std::string& tool, const Target& target, const Bounds& bounds, const std::string& value,
                     const CancelTokenPtr& cancel, const VisibleGeometry& visible_geometry);
void scroll_action(const Target& target, const Bounds& bounds, Point position, const Json& delta,
                   const CancelTokenPtr& cancel, const VisibleGeometry& visible_geometry);
void mouse_action(const std::string& tool, const Target& target, const Bounds& bounds, Point start, Point end,
                  const CancelTokenPtr& cancel, const VisibleGeometry& visible_geometry);

// The absolute position SendInput takes for a physical screen point: over the virtual screen,
// 0 to 65,535, halves to even.
std::pair<std::int32_t, std::int32_t> absolute_position(Point point);

}  // namespace vesk::assistant::input
