#pragma once
// A cancel flag that any thread may set and any thread may wait on. Handed around as a shared
// pointer so that a worker that outlives its caller still holds a valid event.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vesk {

class CancelEvent {
 public:
  CancelEvent() = default;
  CancelEvent(const CancelEvent&) = delete;
  CancelEvent& operator=(const CancelEvent&) = delete;

  // Sets the flag and wakes every waiter. Setting it twice changes nothing.
  void set();
  bool is_set() const;
  // Waits until the flag is set or `seconds` of real time have passed; returns whether it is set.
  // A non-positive or non-finite wait only reads the flag.
  bool wait(double seconds) const;

  static std::shared_ptr<CancelEvent> make() { return std::make_shared<CancelEvent>(); }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable set_cv_;
  bool set_ = false;
};

using CancelEventPtr = std::shared_ptr<CancelEvent>;

}  // namespace vesk
