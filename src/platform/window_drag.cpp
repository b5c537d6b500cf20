/*
 * Turns a set of window edges into a hit-test code and sends it to the window as a non-client
 * button press, which enters the system's own move or size loop; both entry points share one
 * helper that returns false for a zero window or code, a missing input object or an exception.
 */
#include "platform/window_drag.h"

#include "platform/os/non_client.h"

namespace vesk::platform {

namespace {

bool start(Handle window, os::UIntPtr code) noexcept {
  if (window == 0 || code == 0) return false;
  try {
    auto input = os::non_client_input();
    if (!input) return false;
    // The pointer is captured by the pressed widget; the system's loop takes it over once released.
    input->release_capture();
    input->send_message(window, os::WM_NCLBUTTONDOWN, code, 0);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

os::UIntPtr hit_test_code(Qt::Edges edges) {
  const bool left = edges.testFlag(Qt::LeftEdge);
  const bool right = edges.testFlag(Qt::RightEdge);
  const bool top = edges.testFlag(Qt::TopEdge);
  const bool bottom = edges.testFlag(Qt::BottomEdge);
  if ((left && right) || (top && bottom)) return 0;
  // Corners are tested before single edges, since top and left together would otherwise end as
  // HTLEFT.
  if (top && left) return os::HTTOPLEFT;
  if (top && right) return os::HTTOPRIGHT;
  if (bottom && left) return os::HTBOTTOMLEFT;
  if (bottom && right) return os::HTBOTTOMRIGHT;
  if (left) return os::HTLEFT;
  if (right) return os::HTRIGHT;
  if (top) return os::HTTOP;
  if (bottom) return os::HTBOTTOM;
  return 0;
}

bool start_system_move(Handle window) { return start(window, os::HTCAPTION); }

bool start_system_resize(Handle window, Qt::Edges edges) { return start(window, hit_test_code(edges)); }

}  // namespace vesk::platform
