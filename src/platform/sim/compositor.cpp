/*
 * Answers window order, frame bounds and cloaking by laying per-window overrides over what the
 * desktop reports. The setters fill the override tables under the mutex, and the reads look there
 * first and fall back to the desktop where a table has no entry. Calls to the desktop and the
 * flush hook are made without that mutex held.
 */
#include "platform/sim/compositor.h"

#include "platform/os/installed.h"

#include <algorithm>

namespace vesk::sim {

void SimCompositor::set_frame_bounds(Hwnd window, std::optional<os::Rect> bounds) {
  std::lock_guard lock(mutex_);
  if (bounds) bounds_[window] = *bounds;
  else bounds_.erase(window);
}

void SimCompositor::set_frame_unreadable(Hwnd window, bool unreadable) {
  std::lock_guard lock(mutex_);
  if (unreadable) unreadable_.insert(window);
  else unreadable_.erase(window);
}

void SimCompositor::set_cloaked(Hwnd window, bool cloaked) {
  std::lock_guard lock(mutex_);
  if (cloaked) cloaked_.insert(window);
  else cloaked_.erase(window);
}

void SimCompositor::on_flush(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_flush_ = std::move(hook);
}

int SimCompositor::flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

std::vector<Hwnd> SimCompositor::enum_windows() {
  // The desktop lists its shown windows front first. Hidden and minimised windows are left out: a
  // walk over the order skips them anyway.
  std::vector<Hwnd> all = desktop_->windows_front_to_back();
  // The partition is stable, so both groups keep their front-to-back order: A, B, C, D with B and
  // D topmost becomes B, D, A, C.
  std::stable_partition(all.begin(), all.end(), [&](Hwnd h) {
    return (static_cast<os::Dword>(desktop_->window_long_ptr(h, os::GWL_EXSTYLE)) & os::WS_EX_TOPMOST) != 0;
  });
  return all;
}

os::HResult SimCompositor::extended_frame_bounds(Hwnd window, os::Rect* bounds) {
  if (bounds == nullptr || !desktop_->is_window(window)) return os::E_INVALIDARG;
  {
    std::lock_guard lock(mutex_);
    // A failing read wins over bounds that were set for the same window; those bounds apply again
    // once the failure is lifted.
    if (unreadable_.count(window)) return os::E_FAIL;
    if (auto it = bounds_.find(window); it != bounds_.end()) {
      *bounds = it->second;
      return os::S_OK;
    }
  }
  return desktop_->window_rect(window, bounds) ? os::S_OK : os::E_FAIL;
}

os::HResult SimCompositor::cloaked(Hwnd window, Dword* cloaked) {
  if (cloaked == nullptr || !desktop_->is_window(window)) return os::E_INVALIDARG;
  std::lock_guard lock(mutex_);
  *cloaked = cloaked_.count(window) ? 1 : 0;
  return os::S_OK;
}

os::HResult SimCompositor::flush() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    ++flushes_;
    // The hook runs outside the lock, so it may call back here; flushes() already counts the
    // current flush by then.
    hook = on_flush_;
  }
  if (hook) hook();
  return os::S_OK;
}

std::shared_ptr<SimCompositor> install_compositor(std::shared_ptr<Desktop> desktop) {
  auto compositor = std::make_shared<SimCompositor>(std::move(desktop));
  os::install<os::Compositor>(compositor);
  return compositor;
}

}  // namespace vesk::sim
