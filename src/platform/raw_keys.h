#pragma once
// Raw Input key and mouse events as the shortcut listener reads them. `key_event` turns one raw
// keyboard event into the sided virtual-key code the shortcut state machine is written against, and
// says whether software rather than a keyboard produced it; `mouse_clicked` says whether one raw
// mouse event pressed a button. Nothing here keeps state or calls the system.

#include "platform/input_tag.h"
#include "core/features.h"
#include "platform/os/messages.h"
#include "platform/win32.h"  // VK_CONTROL

#include <cstdint>
#include <optional>

namespace vesk::platform {

using os::RAWHID;
using os::RAWINPUT;
using os::RAWINPUTDEVICE;
using os::RAWINPUTHEADER;
using os::RAWKEYBOARD;
using os::RAWMOUSE;

using os::KEYBOARD_OVERRUN_MAKE_CODE;
using os::RI_KEY_BREAK;
using os::RI_KEY_E0;
using os::RI_KEY_E1;
using os::RID_INPUT;
using os::RIDEV_INPUTSINK;
using os::RIDEV_REMOVE;
using os::RIM_TYPEKEYBOARD;
using os::RIM_TYPEMOUSE;
using os::USAGE_KEYBOARD;
using os::USAGE_MOUSE;
using os::USAGE_PAGE_GENERIC;
using os::WM_INPUT;

inline constexpr int VK_SHIFT = 16;
inline constexpr int VK_MENU = 18;
inline constexpr int VK_LSHIFT = 160;
inline constexpr int VK_RSHIFT = 161;
inline constexpr int VK_LCONTROL = 162;
inline constexpr int VK_RCONTROL = 163;
inline constexpr int VK_LMENU = 164;
inline constexpr int VK_RMENU = 165;

// Left, right and middle button down together.
inline constexpr std::uint16_t MOUSE_BUTTONS_DOWN = 0x15;

// Synthetic keystrokes carrying this in their extra information act on the shortcuts like keys typed
// on a keyboard, in test builds only. It differs from the assistant's tag, whose keystrokes always
// count as injected.
inline constexpr std::uint32_t TEST_INPUT_TAG = 0x56534B54;  // "VSKT"
static_assert(TEST_INPUT_TAG != assistant::INPUT_TAG);

struct KeyEvent {
  int vk = 0;  // sided virtual-key code, below 255
  bool down = false;  // press or auto-repeat
  bool injected = false;  // produced by software, not a keyboard
  bool operator==(const KeyEvent&) const = default;
};

// Whether input without a device that carries the extra information `extra` was produced by
// software. With `honour_test_tag` off (the shipped build) every such event is injected; in test
// builds an event tagged with TEST_INPUT_TAG counts as typed.
bool synthetic_is_injected(std::uint64_t extra, bool honour_test_tag = features::TEST_INPUT);

// The key event of one raw keyboard event, or nothing when it is to be ignored (an overrun, the
// filler key, Pause's E1 prefix, the fake Shifts around navigation keys, a key without a code).
std::optional<KeyEvent> key_event(std::uint16_t make_code, std::uint16_t flags, std::uint16_t vkey, bool has_device,
                                  std::uint32_t extra = 0, bool honour_test_tag = features::TEST_INPUT);

// True when the button flags hold a left, right or middle button press.
bool mouse_clicked(std::uint16_t button_flags);

}  // namespace vesk::platform
