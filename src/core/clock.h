#pragma once
// Time as the logic sees it: a monotonic clock in seconds and the wall clock in epoch seconds.
// Logic that a test must steer takes a Clock; tests use ManualClock and never sleep.

#include <QDateTime>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>

namespace vesk {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on a monotonic scale (only differences mean anything).
  virtual double monotonic() const = 0;
  // Seconds since the Unix epoch.
  virtual double wall() const = 0;
  // Local date and time for records that store it.
  virtual QDateTime now() const { return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(wall() * 1000.0)); }
  // Waits up to `seconds` (on a manual clock: until the clock has been advanced that far or woken).
  virtual void sleep(double seconds) const = 0;
};

class SystemClock final : public Clock {
 public:
  double monotonic() const override;
  double wall() const override;
  void sleep(double seconds) const override;
  static std::shared_ptr<Clock> shared();
};

// A clock that moves only when told; sleepers wake when the time they wait for has been reached.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double monotonic_start = 1000.0, double wall_start = 1'767'225'600.0);
  double monotonic() const override;
  double wall() const override;
  void sleep(double seconds) const override;
  void advance(double seconds);
  void set_wall(double epoch_seconds);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable moved_;
  double mono_;
  double wall_;
};

}  // namespace vesk
