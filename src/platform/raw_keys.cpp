/*
 * Reduces a raw keyboard event to a sided key code with its direction and origin, and a raw mouse
 * event to whether a button went down. Unusable events leave early; for the rest the scan code
 * picks the side, with the virtual key as fallback, and only events without a device are checked
 * for the test tag.
 */
#include "platform/raw_keys.h"

namespace vesk::platform {

bool synthetic_is_injected(std::uint64_t extra, bool honour_test_tag) {
  return !(honour_test_tag && extra == TEST_INPUT_TAG);
}

std::optional<KeyEvent> key_event(std::uint16_t make_code, std::uint16_t flags, std::uint16_t vkey, bool has_device,
                                  std::uint32_t extra, bool honour_test_tag) {
  if (make_code == KEYBOARD_OVERRUN_MAKE_CODE || vkey >= 255 || (flags & RI_KEY_E1) != 0) return std::nullopt;
  const bool down = (flags & RI_KEY_BREAK) == 0;
  const bool e0 = (flags & RI_KEY_E0) != 0;
  // The keyboard wraps navigation keys in fake Shift presses and releases while Num Lock is on.
  if (e0 && (make_code == 0x2A || make_code == 0x36)) return std::nullopt;

  int vk = 0;
  // The E0 flag separates the two sides of Ctrl and Alt: make code 0x1D gives 162 without it and
  // 163 with it.
  switch (make_code) {
    case 0x1D: vk = e0 ? VK_RCONTROL : VK_LCONTROL; break;
    case 0x38: vk = e0 ? VK_RMENU : VK_LMENU; break;
    case 0x2A: vk = VK_LSHIFT; break;
    case 0x36: vk = VK_RSHIFT; break;
    default:
      if (vkey == VK_CONTROL) vk = e0 ? VK_RCONTROL : VK_LCONTROL;
      else if (vkey == VK_MENU) vk = e0 ? VK_RMENU : VK_LMENU;
      else if (vkey == VK_SHIFT) vk = VK_LSHIFT;
      else vk = vkey;
  }
  if (vk == 0) return std::nullopt;
  const bool injected = !has_device && synthetic_is_injected(extra, honour_test_tag);
  return KeyEvent{vk, down, injected};
}

bool mouse_clicked(std::uint16_t button_flags) { return (button_flags & MOUSE_BUTTONS_DOWN) != 0; }

}  // namespace vesk::platform
