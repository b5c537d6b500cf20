/*
 * Plays the system's side of window drags and keeps a list of those asked for; one mutex guards
 * that list, the release count and the switch that makes both input calls throw before they record
 * anything.
 */
#include "platform/sim/system_drag.h"

#include <stdexcept>

namespace vesk::sim {

bool SystemDrags::release_capture() {
  std::lock_guard lock(mutex_);
  if (raises_) throw std::runtime_error("ReleaseCapture failed");
  ++released_;
  return true;
}

os::LongPtr SystemDrags::send_message(os::Hwnd window, std::uint32_t message, os::UIntPtr wparam, os::LongPtr) {
  std::lock_guard lock(mutex_);
  if (raises_) throw std::runtime_error("SendMessageW failed");
  // Other messages get the same answer but leave no record.
  if (message == os::WM_NCLBUTTONDOWN) drags_.push_back({window, wparam});
  return 0;
}

std::vector<SystemDrag> SystemDrags::drags() const {
  std::lock_guard lock(mutex_);
  return drags_;
}

int SystemDrags::captures_released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

// The throw switch is left as it was, so a test that turned it on turns it off itself.
void SystemDrags::clear() {
  std::lock_guard lock(mutex_);
  drags_.clear();
  released_ = 0;
}

void SystemDrags::set_raises(bool raises) {
  std::lock_guard lock(mutex_);
  raises_ = raises;
}

std::shared_ptr<SystemDrags> install_system_drags() {
  auto drags = std::make_shared<SystemDrags>();
  os::install<os::NonClientInput>(drags);
  return drags;
}

}  // namespace vesk::sim
