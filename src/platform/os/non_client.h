#pragma once
// The window system's non-client input: how a press on a caption or a sizing border hands the
// pointer to the system's own move and size loop. The program's frameless windows draw their own
// caption and borders and start that loop themselves: they release the capture, then send the
// window the press it would have had on the non-client area (WM_NCLBUTTONDOWN with a hit-test code).

#include "platform/os/installed.h"
#include "platform/os/windows.h"

#include <cstdint>
#include <memory>

namespace vesk::os {

inline constexpr std::uint32_t WM_NCLBUTTONDOWN = 0x00A1;

// Hit-test codes of WM_NCHITTEST and WM_NCLBUTTONDOWN.
inline constexpr UIntPtr HTCAPTION = 2;
inline constexpr UIntPtr HTLEFT = 10;
inline constexpr UIntPtr HTRIGHT = 11;
inline constexpr UIntPtr HTTOP = 12;
inline constexpr UIntPtr HTTOPLEFT = 13;
inline constexpr UIntPtr HTTOPRIGHT = 14;
inline constexpr UIntPtr HTBOTTOM = 15;
inline constexpr UIntPtr HTBOTTOMLEFT = 16;
inline constexpr UIntPtr HTBOTTOMRIGHT = 17;

class NonClientInput {
 public:
  virtual ~NonClientInput() = default;
  // ReleaseCapture: false on failure.
  virtual bool release_capture() = 0;
  // SendMessageW: the window procedure's answer; the modal loop returns once the drag ends.
  virtual LongPtr send_message(Hwnd window, std::uint32_t message, UIntPtr wparam, LongPtr lparam) = 0;
};

// The installed non-client input, or null when none is installed.
inline std::shared_ptr<NonClientInput> non_client_input() { return get<NonClientInput>(); }

}  // namespace vesk::os
