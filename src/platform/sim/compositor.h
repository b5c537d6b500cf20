#pragma once
// The simulated session's window order and compositor reads, over a Desktop. The z-order is the
// desktop's own (the last raised window first, shown windows only), with the windows whose extended style carries
// WS_EX_TOPMOST ahead of all others. A window's extended frame bounds are its window rectangle
// unless a test sets them (an invisible resize border makes them smaller on Windows), or makes
// their read fail. Cloaking is set per window; flushes are counted.

#include "platform/os/compositor.h"
#include "platform/sim/desktop.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace vesk::sim {

class SimCompositor final : public os::Compositor {
 public:
  explicit SimCompositor(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}

  // Frame bounds of their own (none: the window rectangle again).
  void set_frame_bounds(Hwnd window, std::optional<os::Rect> bounds);
  // The frame bounds read fails with E_FAIL.
  void set_frame_unreadable(Hwnd window, bool unreadable);
  void set_cloaked(Hwnd window, bool cloaked);
  // Runs before each flush returns (a test checks what the screen shows at that moment).
  void on_flush(std::function<void()> hook);
  int flushes() const;

  std::vector<Hwnd> enum_windows() override;
  os::HResult extended_frame_bounds(Hwnd window, os::Rect* bounds) override;
  os::HResult cloaked(Hwnd window, Dword* cloaked) override;
  os::HResult flush() override;

 private:
  std::shared_ptr<Desktop> desktop_;
  mutable std::mutex mutex_;
  std::map<Hwnd, os::Rect> bounds_;
  std::set<Hwnd> unreadable_;
  std::set<Hwnd> cloaked_;
  std::function<void()> on_flush_;
  int flushes_ = 0;
};

// Installs a compositor over the desktop and answers it.
std::shared_ptr<SimCompositor> install_compositor(std::shared_ptr<Desktop> desktop);

}  // namespace vesk::sim
