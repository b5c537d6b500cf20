/*
 * Reads time from the system's steady and wall clocks, or from two numbers behind a mutex that
 * change only when advanced or set by hand.
 */
#include "core/clock.h"

#include <thread>

namespace vesk {

double SystemClock::monotonic() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double SystemClock::wall() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep(double seconds) const {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::shared_ptr<Clock> SystemClock::shared() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(double monotonic_start, double wall_start) : mono_(monotonic_start), wall_(wall_start) {}

double ManualClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

double ManualClock::wall() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::sleep(double seconds) const {
  std::unique_lock lock(mutex_);
  // The target is fixed under the lock, so earlier advances don't count: from 1000, sleep(5) waits
  // for 1005, and advance(3) wakes it only to wait again.
  const double until = mono_ + seconds;
  // Bounded real wait so that a test that forgets to advance fails instead of hanging.
  moved_.wait_for(lock, std::chrono::seconds(30), [&] { return mono_ >= until; });
}

void ManualClock::advance(double seconds) {
  {
    std::lock_guard lock(mutex_);
    mono_ += seconds;
    wall_ += seconds;
  }
  moved_.notify_all();
}

// Moves the wall clock alone, backwards too; sleepers watch the monotonic value, so none is woken.
void ManualClock::set_wall(double epoch_seconds) {
  std::lock_guard lock(mutex_);
  wall_ = epoch_seconds;
}

}  // namespace vesk
