#pragma once
// The window order and the compositor's read side: every top-level window in z-order (topmost first,
// as EnumWindows lists them), a window's extended frame bounds and cloaked state
// (DwmGetWindowAttribute with DWMWA_EXTENDED_FRAME_BOUNDS and DWMWA_CLOAKED), and DwmFlush, which
// waits until the composed screen shows the latest changes.
//
// Calls answer the way the facility does: an HRESULT, S_OK on success.

#include "platform/os/windows.h"

#include <vector>

namespace vesk::os {

inline constexpr Dword DWMWA_EXTENDED_FRAME_BOUNDS = 9;
inline constexpr Dword DWMWA_CLOAKED = 14;
inline constexpr Dword WS_EX_TOPMOST = 0x8;

class Compositor {
 public:
  virtual ~Compositor() = default;
  virtual std::vector<Hwnd> enum_windows() = 0;
  virtual HResult extended_frame_bounds(Hwnd window, Rect* bounds) = 0;
  virtual HResult cloaked(Hwnd window, Dword* cloaked) = 0;
  virtual HResult flush() = 0;
};

}  // namespace vesk::os
