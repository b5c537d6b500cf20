/*
 * Keeps a one-way flag under a mutex and uses a condition variable to wake waiters once it is set;
 * nothing here clears it.
 */
#include "core/cancel.h"

#include <cmath>

namespace vesk {

void CancelEvent::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  set_cv_.notify_all();
}

bool CancelEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool CancelEvent::wait(double seconds) const {
  std::unique_lock lock(mutex_);
  if (set_ || !std::isfinite(seconds) || seconds <= 0.0) return set_;
  set_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
  return set_;
}

}  // namespace vesk
