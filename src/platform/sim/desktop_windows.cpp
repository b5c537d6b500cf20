// The simulated desktop's process times, per-window DPI, the window under a point and window
// ancestry.
#include "platform/sim/desktop.h"

namespace vesk::sim {

namespace {

// 2026-01-01 00:00:00 UTC as a FILETIME count.
constexpr std::uint64_t DEFAULT_START = 134116992000000000ULL;

// The left and top edges belong to the rectangle and the right and bottom edges do not. With left
// 0 and right 100, x = 99 is inside and x = 100 is not, so two windows that share an edge do not
// both claim a point on it.
bool inside(const Rect& r, os::Point p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

}  // namespace

// Goes from handle to process id to process record, and answers false if either step finds
// nothing. The outputs are written only on success, and a caller may pass null for those it does
// not want.
bool Desktop::process_times(os::Handle process, std::uint64_t* creation, std::uint64_t* exit, std::uint64_t* kernel,
                            std::uint64_t* user) {
  if (enter_win32("GetProcessTimes") != 0) return false;
  std::lock_guard lock(mutex_);
  auto handle = process_handles_.find(process);
  if (handle == process_handles_.end()) return false;
  auto it = processes_.find(handle->second);
  if (it == processes_.end()) return false;
  // A record without a creation time gets one computed from its id, so repeated queries agree and
  // different ids differ. Id 2 gives DEFAULT_START + 2469134 ticks of 100 ns, about a quarter of a
  // second later. The id is widened first so the product is computed in 64 bits.
  const std::uint64_t created =
      it->second.created != 0 ? it->second.created : DEFAULT_START + static_cast<std::uint64_t>(handle->second) * 1234567ULL;
  if (creation != nullptr) *creation = created;
  if (exit != nullptr) *exit = 0;
  if (kernel != nullptr) *kernel = 0;
  if (user != nullptr) *user = 0;
  return true;
}

std::uint32_t Desktop::dpi_for_window(Hwnd window) {
  if (enter_win32("GetDpiForWindow") != 0) return 0;
  std::lock_guard lock(mutex_);
  const WindowState* w = window_locked(window);
  return w == nullptr ? 0 : w->spec.dpi;
}

Hwnd Desktop::window_from_point(os::Point point) {
  if (enter_win32("WindowFromPoint") != 0) return 0;
  std::lock_guard lock(mutex_);
  const auto shows = [&](Hwnd h) {
    const WindowState* w = window_locked(h);
    return w != nullptr && w->spec.visible && !w->spec.minimized && inside(w->spec.rect, point);
  };
  // The front-most top-level window that shows the point; input passes through a layered,
  // transparent one.
  const auto passes_input = [&](Hwnd h) {
    const WindowState* w = window_locked(h);
    // Both style bits must be set. A window with just one of them still takes the point.
    constexpr Dword through = WS_EX_LAYERED | WS_EX_TRANSPARENT;
    return w != nullptr && (w->spec.ex_style & through) == through;
  };
  Hwnd top = 0;
  for (Hwnd h : windows_front_to_back()) {
    if (shows(h) && !passes_input(h)) {
      top = h;
      break;
    }
  }
  // Then down through the visible children under the point.
  Hwnd at = top;
  // Each pass moves one level down and stops when no child shows the point, which leaves `at` on
  // the deepest match. Children are tried from the end of the list, so a later sibling wins over
  // an earlier one where they overlap.
  for (bool deeper = at != 0; deeper;) {
    deeper = false;
    const WindowState* w = window_locked(at);
    for (auto child = w->children.rbegin(); child != w->children.rend(); ++child) {
      if (shows(*child)) {
        at = *child;
        deeper = true;
        break;
      }
    }
  }
  return at;
}

Hwnd Desktop::ancestor(Hwnd window, std::uint32_t flags) {
  if (enter_win32("GetAncestor") != 0) return 0;
  std::lock_guard lock(mutex_);
  const WindowState* w = window_locked(window);
  if (w == nullptr) return 0;
  // Any flag other than GA_PARENT answers with the top-level window.
  if (flags == os::GA_PARENT) return w->spec.parent;
  return top_level_locked(window);
}

}  // namespace vesk::sim
